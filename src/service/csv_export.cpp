/*
 * Turns a Snapshot into CSV for the export endpoint. The header row is always written, then one
 * row per connection when the list is present. The handler assembles the snapshot once and hands
 * it to a chunked content provider, which writes everything in one call, flushes the partly filled
 * buffer and ends the response.
 */
#include "service/csv_export.h"

#include <memory>

#include "service/csv.h"
#include "service/textform.h"

namespace parvel::service {

void writeConnectionsCSV(CsvWriter &writer, const Snapshot &snap) {
    writer.writeRecord({"protocol", "program", "pid", "local", "remote_ip", "remote_port", "state", "country", "org",
                        "lat", "lon", "risk", "first_seen", "last_seen", "seen_count"});
    if (!snap.Connections)
        return;
    for (const Conn &c : *snap.Connections) {
        const std::string pid = std::to_string(c.PID);
        const std::string lat = defaultRealText(c.Lat);
        const std::string lon = defaultRealText(c.Lon);
        const std::string seen = std::to_string(c.SeenCount);
        writer.writeRecord({c.Protocol, c.Program, pid, c.Local, c.RemoteIP, c.RemotePort, c.State, c.Country, c.Org,
                            lat, lon, c.Risk, c.FirstSeen, c.LastSeen, seen});
    }
}

void exportCSV(const std::function<Snapshot()> &assemble, const httplib::Request &, httplib::Response &res) {
    // The shared pointer keeps the snapshot alive inside the provider, which the library runs
    // after the handler has returned.
    auto snap = std::make_shared<const Snapshot>(assemble());
    res.set_header("Content-Disposition", "attachment; filename=parvel-connections.csv");
    res.set_chunked_content_provider("text/csv", [snap](std::size_t, httplib::DataSink &sink) {
        // A client that went away makes the sink fail; the writer then drops the rest.
        CsvWriter writer([&sink](const char *data, std::size_t size) { return sink.is_writable() && sink.write(data, size); });
        writeConnectionsCSV(writer, *snap);
        writer.flush();
        sink.done();
        return true;
    });
}

} // namespace parvel::service
