#pragma once

// The CSV dialect of the history file and the export: comma separated, LF after every record,
// quotes only where a reader needs them.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace parvel::service {

// True when the field contains a comma, a double quote, CR or LF, begins with a white-space
// character (Unicode white space included), or is exactly a backslash and a full stop.
bool csvNeedsQuotes(std::string_view field);

// Appends the field, quoted and with inner quotes doubled where needed.
void appendCsvField(std::string &out, std::string_view field);

// Writes records through a fixed-size buffer to a sink. The sink reports whether the bytes went
// out; once it fails, everything later is dropped, as a closed client or a full disk would.
class CsvWriter {
public:
    using Sink = std::function<bool(const char *data, std::size_t size)>;

    explicit CsvWriter(Sink sink, std::size_t bufferSize = 4096);
    ~CsvWriter() { flush(); }
    CsvWriter(const CsvWriter &) = delete;
    CsvWriter &operator=(const CsvWriter &) = delete;

    void writeRecord(std::initializer_list<std::string_view> fields);
    void flush();
    bool failed() const { return failed_; }

private:
    void put(std::string_view bytes);

    Sink sink_;
    std::size_t capacity_;
    std::string buffer_;
    std::string record_;
    bool failed_ = false;
};

} // namespace parvel::service
