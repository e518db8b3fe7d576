// Get-NetTCPConnection output: decodeJSONRows<psTCP>, then the connections built from the rows.

#include <cmath>
#include <cstdlib>

#include "capture/addresses.h"
#include "capture/connections.h"
#include "capture/json_rows.h"
#include "fuzz_support.h"
#include "service/textform.h"

using namespace parvel;
using namespace parvel::capture;

namespace {

bool sameRow(const psTCP &a, const psTCP &b) {
    return a.Protocol == b.Protocol && a.LocalAddress == b.LocalAddress && a.LocalPort == b.LocalPort &&
           a.RemoteAddress == b.RemoteAddress && a.RemotePort == b.RemotePort && a.State == b.State &&
           a.OwningProcess == b.OwningProcess;
}

// Numbers of the loosely typed fields are held as doubles whatever form the JSON gave them.
void checkAnyValue(const JSONValue &v) {
    if (v.is_number())
        FUZZ_CHECK(v.is_number_float());
    const std::string text = jsonValueText(v);
    if (v.is_number_float() && std::isfinite(v.get<double>())) {
        // The default text form reads back as the same double.
        FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == v.get<double>());
        const double d = v.get<double>();
        if (std::fabs(d) < 9e18)
            FUZZ_CHECK(toInt(v) == static_cast<std::int64_t>(std::trunc(d)));
    }
    if (v.is_string())
        FUZZ_CHECK(text == v.get_ref<const std::string &>() &&
                   toInt(v) == service::parseDecimalInt(v.get_ref<const std::string &>()));
    if (v.is_null())
        FUZZ_CHECK(text == "<nil>" && toInt(v) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    const auto decoded = decodeJSONRows<psTCP>(input);
    const std::string_view trimmed = trimSpace(input);

    if (!decoded) {
        FUZZ_CHECK(decoded.error().starts_with("json: "));
        return 0;
    }
    // Only white space is "empty"; anything else is rows or an error.
    FUZZ_CHECK(decoded->empty == trimmed.empty());
    if (decoded->empty) {
        FUZZ_CHECK(decoded->rows.empty());
        return 0;
    }
    const bool array = trimmed.front() == '[';
    if (!array)
        FUZZ_CHECK(decoded->rows.size() == 1);
    const auto strict = nlohmann::json::parse(trimmed, nullptr, false);
    FUZZ_CHECK(!strict.is_discarded());
    FUZZ_CHECK(decoded->rows.size() == (array ? strict.size() : 1));

    // White space around the output and a bare object inside an array change nothing.
    const auto padded = decodeJSONRows<psTCP>(" \r\n\t" + std::string(input) + "\r\n");
    FUZZ_CHECK(padded && padded->rows.size() == decoded->rows.size());
    for (std::size_t i = 0; i < decoded->rows.size(); ++i)
        FUZZ_CHECK(sameRow(padded->rows[i], decoded->rows[i]));
    if (!array) {
        const auto wrapped = decodeJSONRows<psTCP>("[" + std::string(trimmed) + "]");
        FUZZ_CHECK(wrapped && wrapped->rows.size() == 1 && sameRow(wrapped->rows[0], decoded->rows[0]));
    }

    // The document written out again by the JSON library decodes to the same rows.
    const auto redone = decodeJSONRows<psTCP>(strict.dump());
    FUZZ_CHECK(redone && redone->rows.size() == decoded->rows.size());
    for (std::size_t i = 0; i < decoded->rows.size(); ++i)
        FUZZ_CHECK(sameRow(redone->rows[i], decoded->rows[i]));

    for (const psTCP &row : decoded->rows) {
        checkAnyValue(row.LocalPort);
        checkAnyValue(row.RemotePort);
        checkAnyValue(row.State);
        checkAnyValue(row.OwningProcess);
    }

    const ProcessMap names = {{4, "System.exe"}, {812, "chrome.exe"}, {0, ""}};
    std::vector<Conn> conns = connsFromRows(decoded->rows, names);
    FUZZ_CHECK(conns.size() <= decoded->rows.size());
    for (const Conn &c : conns) {
        FUZZ_CHECK(c.Protocol == "TCP");
        FUZZ_CHECK(validRemote(c.RemoteIP));
        FUZZ_CHECK(c.Remote == c.RemoteIP + ":" + c.RemotePort);
        FUZZ_CHECK(c.RemotePort == std::to_string(service::parseDecimalInt(c.RemotePort)));
        FUZZ_CHECK(c.Program == programFor(names, c.PID) && !c.Program.empty());
        // An address text that passed the test is a plain address: splitting the remote text
        // gives it back only for IPv4, as IPv6 stands without brackets here.
        if (c.RemoteIP.find(':') == std::string::npos)
            FUZZ_CHECK(splitAddr(c.Remote) == std::make_pair(c.RemoteIP, c.RemotePort));
    }
    sortConns(conns);
    for (std::size_t i = 1; i < conns.size(); ++i)
        FUZZ_CHECK(conns[i - 1].Program < conns[i].Program ||
                   (conns[i - 1].Program == conns[i].Program && conns[i - 1].RemoteIP <= conns[i].RemoteIP));
    fuzz::checkConnsEncode(conns);
    return 0;
}
