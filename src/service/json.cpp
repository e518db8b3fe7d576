/*
 * Builds JSON text by hand for the service's records. Strings are escaped byte by byte with UTF-8
 * checking, and numbers are written with std::to_chars. Each object member is written with a
 * trailing comma, and closeObject turns the last comma into the closing brace. The snapshot
 * encoder writes its members in a fixed order and takes the connections array as ready-made text.
 * It can also record where that array starts, which lets encodeSnapshotFrame split the document
 * into the text before and after it.
 */
#include "service/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace parvel::service {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at text[i]. Returns its length, or 0 when the bytes there
// are not valid UTF-8 (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8SequenceAt(std::string_view text, std::size_t i, std::uint32_t &cp) {
    // Reads each byte as unsigned so the comparisons against 0x80 and above hold whatever the
    // signedness of char.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        // The lead byte's low bits start the code point. min is the smallest value that needs this
        // length, so the overlong C0 80 decodes to 0, which is below 0x80, and is rejected.
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // A stray continuation byte (10xxxxxx) or any byte from F8 up lands here.
        return 0;
    }
    // A sequence cut short by the end of text is invalid rather than read past the end.
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits. For E2 82 AC: cp starts at 2, becomes 0x82, then
        // (0x82 << 6) | 0x2C = 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Always writes exactly four hex digits, so only code points up to U+FFFF fit. The callers here
// pass ASCII bytes and U+2028/U+2029.
void appendUnicodeEscape(std::string &out, std::uint32_t cp) {
    out += "\\u";
    out += kHex[(cp >> 12) & 0xF];
    out += kHex[(cp >> 8) & 0xF];
    out += kHex[(cp >> 4) & 0xF];
    out += kHex[cp & 0xF];
}

// 24 bytes hold any int64 in decimal with its sign, so to_chars has room for every value.
void appendInt(std::string &out, std::int64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void appendKey(std::string &out, const char *key) {
    out += '"';
    out += key;
    out += "\":";
}

// Every member ends in a comma; closeObject replaces the last one.
void member(std::string &out, const char *key, std::string_view text) {
    appendKey(out, key);
    appendJsonString(out, text);
    out += ',';
}

void member(std::string &out, const char *key, std::int64_t value) {
    appendKey(out, key);
    appendInt(out, value);
    out += ',';
}

// Replaces the trailing comma of the last member with the closing brace.
void closeObject(std::string &out) {
    // An object with no members is still "{" here and gets "}" appended, giving "{}".
    if (!out.empty() && out.back() == ',')
        out.back() = '}';
    else
        out += '}';
}

bool appendConn(std::string &out, const Conn &c) {
    out += '{';
    member(out, "protocol", c.Protocol);
    member(out, "local", c.Local);
    member(out, "remote", c.Remote);
    member(out, "remote_ip", c.RemoteIP);
    member(out, "remote_port", c.RemotePort);
    member(out, "state", c.State);
    member(out, "pid", c.PID);
    member(out, "program", c.Program);
    member(out, "country", c.Country);
    member(out, "org", c.Org);
    // lat and lon are written separately because appendJsonReal can refuse a value. On false, out
    // is left half-written and connectionsJson discards it.
    appendKey(out, "lat");
    if (!appendJsonReal(out, c.Lat))
        return false;
    out += ',';
    appendKey(out, "lon");
    if (!appendJsonReal(out, c.Lon))
        return false;
    out += ',';
    member(out, "risk", c.Risk);
    member(out, "risk_score", c.RiskScore);
    member(out, "first_seen", c.FirstSeen);
    member(out, "last_seen", c.LastSeen);
    member(out, "seen_count", c.SeenCount);
    member(out, "flow_level", c.FlowLevel);
    closeObject(out);
    return true;
}

void appendAlert(std::string &out, const Alert &a) {
    out += '{';
    member(out, "level", a.Level);
    member(out, "title", a.Title);
    member(out, "detail", a.Detail);
    member(out, "time", a.Time);
    closeObject(out);
}

void appendTraffic(std::string &out, const TrafficStats &t) {
    out += '{';
    member(out, "download_bps", t.DownloadBps);
    member(out, "upload_bps", t.UploadBps);
    member(out, "total_downloaded", t.TotalDownloaded);
    member(out, "total_uploaded", t.TotalUploaded);
    member(out, "sample_seconds", t.SampleSeconds);
    member(out, "mode", t.Mode);
    closeObject(out);
}

void appendCapture(std::string &out, const CaptureStatus &c) {
    out += '{';
    member(out, "method", c.Method);
    member(out, "last_error", c.LastError);
    member(out, "last_run", c.LastRun);
    member(out, "raw_rows", c.RawRows);
    member(out, "filtered_rows", c.FilteredRows);
    member(out, "process_map_method", c.ProcessMapMethod);
    member(out, "traffic_method", c.TrafficMethod);
    closeObject(out);
}

void appendProgram(std::string &out, const ProgramSummary &p) {
    out += '{';
    member(out, "program", p.Program);
    member(out, "count", p.Count);
    member(out, "unique_ips", p.UniqueIPs);
    appendKey(out, "pids");
    out += '[';
    for (std::size_t i = 0; i < p.PIDs.size(); ++i) {
        if (i)
            out += ',';
        appendInt(out, p.PIDs[i]);
    }
    // The pids array is the last member and has no trailing comma, so the object is closed
    // directly instead of through closeObject.
    out += "]}";
}

void appendCountry(std::string &out, const CountrySummary &c) {
    out += '{';
    member(out, "country", c.Country);
    member(out, "count", c.Count);
    member(out, "unique_ips", c.UniqueIPs);
    closeObject(out);
}

// Commas go between elements only; an empty vector gives "[]".
template <typename T, typename F> void appendArray(std::string &out, const std::vector<T> &items, F each) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        each(out, items[i]);
    }
    out += ']';
}

} // namespace

void appendJsonString(std::string &out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<':
            case '>':
            case '&': appendUnicodeEscape(out, b); break;
            default:
                if (b < 0x20)
                    appendUnicodeEscape(out, b);
                else
                    out += static_cast<char>(b);
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t len = utf8SequenceAt(text, i, cp);
        // A byte that starts no valid sequence becomes U+FFFD, and only that one byte is skipped,
        // so decoding resumes at the next byte.
        if (len == 0) {
            out += "\\ufffd";
            ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            appendUnicodeEscape(out, cp);
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    out += '"';
}

bool appendJsonReal(std::string &out, double value) {
    // NaN and infinities have no JSON form; the caller gets false and nothing is appended.
    if (!std::isfinite(value))
        return false;
    char buf[64];
    const double mag = std::fabs(value);
    // Fixed notation is used for zero and for magnitudes from 1e-6 up to below 1e21. With no
    // precision given, to_chars writes the shortest digits that round-trip, so 59.91 stays
    // "59.91".
    if (mag == 0 || (mag >= 1e-6 && mag < 1e21)) {
        auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        out.append(buf, res.ptr);
        return true;
    }
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    // The exponent is written without leading zeros: 5e-07 becomes 5e-7.
    const std::size_t e = text.find('e');
    // e + 2 keeps the mantissa, the 'e' and the exponent sign that to_chars writes. For example,
    // "5e-07" keeps "5e-" and "1e+21" keeps "1e+".
    out.append(text.substr(0, e + 2));
    std::string_view digits = text.substr(e + 2);
    // At least one exponent digit is always kept, so an exponent of zero stays "0".
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    out.append(digits);
    return true;
}

std::string jsonString(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

std::string jsonStringArray(const std::vector<std::string> &texts) {
    std::string out;
    appendArray(out, texts, [](std::string &o, const std::string &t) { appendJsonString(o, t); });
    return out;
}

std::expected<std::string, std::string> connectionsJson(const std::vector<Conn> *conns) {
    std::string out;
    // A missing list encodes as null, which differs from an empty list's "[]".
    if (!conns) {
        out = "null";
        return out;
    }
    // Assumes about 400 bytes per connection; this is only a capacity hint.
    out.reserve(2 + conns->size() * 400);
    out += '[';
    for (std::size_t i = 0; i < conns->size(); ++i) {
        if (i)
            out += ',';
        const Conn &c = (*conns)[i];
        // appendConn fails only on a non-finite coordinate. The message says NaN if either
        // coordinate is NaN, and Inf otherwise.
        if (!appendConn(out, c))
            return std::unexpected("json: unsupported value: " +
                                   std::string(std::isnan(c.Lat) || std::isnan(c.Lon) ? "NaN" : "Inf"));
    }
    out += ']';
    return out;
}

std::expected<std::string, std::string> snapshotJson(const Snapshot &s) {
    // An absent Connections becomes a null pointer, which connectionsJson writes as null.
    const auto conns = connectionsJson(s.Connections ? &*s.Connections : nullptr);
    if (!conns)
        return std::unexpected(conns.error());
    return snapshotJsonWith(s, *conns);
}

namespace {

// The snapshot's text with the connections member's value given; *valueAt receives where that
// value starts.
std::expected<std::string, std::string> snapshotJsonAt(const Snapshot &s, std::string_view connectionsText,
                                                       std::size_t *valueAt) {
    std::string out;
    out.reserve(2048 + connectionsText.size() + s.Programs.size() * 64 + s.Countries.size() * 48);
    out += '{';
    member(out, "name", s.Name);
    member(out, "version", s.Version);
    member(out, "vendor", s.Vendor);
    member(out, "now", s.Now);
    appendKey(out, "connections");
    *valueAt = out.size();
    out.append(connectionsText);
    out += ',';
    appendKey(out, "programs");
    appendArray(out, s.Programs, appendProgram);
    out += ',';
    appendKey(out, "countries");
    appendArray(out, s.Countries, appendCountry);
    out += ',';
    appendKey(out, "alerts");
    // Absent alerts are written as null rather than as an empty array.
    if (!s.Alerts)
        out += "null";
    else
        appendArray(out, *s.Alerts, appendAlert);
    out += ',';
    appendKey(out, "traffic");
    appendTraffic(out, s.Traffic);
    out += ',';
    member(out, "total_connections", s.TotalConnections);
    member(out, "unique_remote_ips", s.UniqueRemoteIPs);
    member(out, "unique_programs", s.UniquePrograms);
    member(out, "capture_mode", s.CaptureMode);
    member(out, "geo_mode", s.GeoMode);
    appendKey(out, "capture");
    appendCapture(out, s.Capture);
    out += ',';
    member(out, "note", s.Note);
    closeObject(out);
    return out;
}

} // namespace

std::expected<std::string, std::string> snapshotJsonWith(const Snapshot &s, std::string_view connectionsText) {
    std::size_t valueAt = 0;
    return snapshotJsonAt(s, connectionsText, &valueAt);
}

std::expected<std::string, std::string> encodeSnapshot(const Snapshot &snap) {
    auto body = snapshotJson(snap);
    // The trailing newline is added only when encoding succeeded; an error passes through
    // unchanged.
    if (body)
        *body += '\n';
    return body;
}

std::expected<SnapshotFrame, std::string> encodeSnapshotFrame(const Snapshot &snap) {
    std::size_t valueAt = 0;
    // Encoded with empty connections text, so before ends at the key and after starts with the
    // comma that follows the value. Writing before, then a connections array, then after gives the
    // same text as encodeSnapshot.
    auto text = snapshotJsonAt(snap, "", &valueAt);
    if (!text)
        return std::unexpected(text.error());
    SnapshotFrame frame;
    frame.before = text->substr(0, valueAt);
    frame.after = text->substr(valueAt) + '\n';
    return frame;
}

// Sums the piece sizes first so the joined string is allocated once.
std::string joinPieces(const BodyPieces &pieces) {
    std::size_t size = 0;
    for (const auto &p : pieces)
        size += p->size();
    std::string out;
    out.reserve(size);
    for (const auto &p : pieces)
        out += *p;
    return out;
}

// Keys are escaped, while each value's text is inserted as already-encoded JSON. Members appear in
// the order JsonMap iterates them, and an empty map gives "{}" with a newline.
std::string encodeMap(const JsonMap &members) {
    std::string out = "{";
    for (const auto &[key, value] : members) {
        appendJsonString(out, key);
        out += ':';
        out += value.text;
        out += ',';
    }
    closeObject(out);
    out += '\n';
    return out;
}

} // namespace parvel::service
