#pragma once

// The fixed invocations of the Windows tools, shared by the probes and by the stand-ins that
// answer them on other systems (shims/), so the two can never drift apart.

namespace parvel::capture {

inline constexpr const char *kGetNetTCPConnectionScript =
    "$ErrorActionPreference='Stop'; Get-NetTCPConnection | Where-Object { $_.RemoteAddress -and "
    "$_.RemoteAddress -ne '0.0.0.0' -and $_.RemoteAddress -ne '::' -and "
    "$_.RemoteAddress -ne '127.0.0.1' -and $_.RemoteAddress -ne '::1' } | "
    "Select-Object @{Name='Protocol';Expression={'TCP'}},LocalAddress,LocalPort,RemoteAddress,RemotePort,"
    "State,OwningProcess | ConvertTo-Json -Compress -Depth 3";
inline constexpr const char *kGetProcessScript =
    "$ErrorActionPreference='SilentlyContinue'; Get-Process | "
    "Select-Object Id,ProcessName,Path | ConvertTo-Json -Compress -Depth 2";
inline constexpr const char *kAdapterStatsScript =
    "$ErrorActionPreference='Stop'; Get-NetAdapterStatistics | "
    "Select-Object Name,ReceivedBytes,SentBytes | ConvertTo-Json "
    "-Compress -Depth 2";

inline constexpr const char *kNetstatTCPCommand = "netstat -ano -p tcp";
inline constexpr const char *kTasklistCommand = "tasklist /fo csv /nh";
inline constexpr const char *kNetstatECommand = "netstat -e";

} // namespace parvel::capture
