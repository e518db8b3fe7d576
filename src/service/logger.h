#pragma once

// The one logger of the process. A line is "YYYY/MM/DD HH:MM:SS message\n". Before a log file
// is opened lines go to standard error; afterwards each line goes to standard output and to the
// file, each output on its own, so a missing standard output never keeps a line from the file.

#include <string>
#include <string_view>

namespace parvel::service {

void logLine(std::string_view message);
void logf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Opens (creating, appending) the log file with permission bits 644. False when it cannot be
// opened; the logger then keeps writing to standard error. Should the file be removed or
// replaced later, the next line opens the path afresh, so the log is where it is said to be.
bool openLogFile(const std::string &path);

} // namespace parvel::service
