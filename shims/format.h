#pragma once

// The Windows tools' output forms, written from what the kernel gives.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel.h"

namespace parvel::shims {

// The address as the Windows tools print it: IPv4 dotted (also for an IPv4-mapped IPv6
// address), IPv6 in its shortest form, with the interface index as zone on link-local ones.
std::string localAddressText(const TcpSocket &s);
std::string remoteAddressText(const TcpSocket &s);
bool isIPv6Text(std::string_view address);

// Windows state names: Get-NetTCPConnection's ("Established") and netstat's ("ESTABLISHED").
// Empty for a state the Windows tools do not show.
std::string_view powerShellStateName(std::uint8_t kernelState);
std::string_view netstatStateName(std::uint8_t kernelState);

// A JSON string literal. Invalid UTF-8 bytes become U+FFFD, so the output always parses.
void appendJSONString(std::string &out, std::string_view text);

// ConvertTo-Json -Compress of a pipeline: nothing for no object, the bare object for one, an
// array for several; a line end after it.
std::string convertToJson(const std::vector<std::string> &objects);

// A CSV field in double quotes, quotes inside doubled.
void appendCSVField(std::string &out, std::string_view text);

// 1234567 -> "1,234,567"
std::string groupThousands(std::uint64_t value);

// Appends text and pads with spaces to width, always leaving at least one space.
void appendColumn(std::string &out, std::string_view text, std::size_t width);

} // namespace parvel::shims
