/*
 * Defines the value types that the collector fills and the JSON encoder writes: connections,
 * alerts, traffic figures, capture status, and per-program and per-country summaries, all gathered
 * into one Snapshot. Each type compares field by field through a defaulted ==.
 */
#pragma once

// The records the collector publishes and the HTTP endpoints return. Plain values,
// copied whole; every field order below is the order of the JSON members.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parvel {

// Identity constants. The product name, version and vendor are copied into each Snapshot by its
// member defaults; the full product name is not used in this file.
inline constexpr const char *kProductName = "Parvel";
inline constexpr const char *kFullProductName = "Vantorel";
inline constexpr const char *kVersion = "1.0.14";
inline constexpr const char *kVendor = "Korvalt";

// One connection as captured and then enriched by the collector. Country, Org, Lat and Lon come
// from geolocation; Risk and RiskScore come from applyRisk; FirstSeen, LastSeen and SeenCount come
// from the cycle's seen-table; FlowLevel comes from flowLevel.
struct Conn {
    // Defaults to "TCP" and is part of connectionKey, so a capture that leaves it unset still
    // yields keys that start with "TCP|".
    std::string Protocol = "TCP";
    std::string Local;
    std::string Remote;
    std::string RemoteIP;
    std::string RemotePort;
    std::string State;
    std::int64_t PID = 0;
    std::string Program;
    std::string Country;
    std::string Org;
    double Lat = 0;
    double Lon = 0;
    std::string Risk;
    std::int64_t RiskScore = 0;
    std::string FirstSeen;
    std::string LastSeen;
    std::int64_t SeenCount = 0;
    std::int64_t FlowLevel = 0;

    bool operator==(const Conn &) const = default;
};

// New-connection alerts from the collector carry Level "info" and a Time equal to the cycle's
// timestamp.
struct Alert {
    std::string Level;
    std::string Title;
    std::string Detail;
    std::string Time;

    bool operator==(const Alert &) const = default;
};

struct TrafficStats {
    std::int64_t DownloadBps = 0;
    std::int64_t UploadBps = 0;
    std::int64_t TotalDownloaded = 0;
    std::int64_t TotalUploaded = 0;
    std::int64_t SampleSeconds = 0;
    std::string Mode;

    bool operator==(const TrafficStats &) const = default;
};

struct CaptureStatus {
    std::string Method;
    std::string LastError;
    std::string LastRun;
    std::int64_t RawRows = 0;
    std::int64_t FilteredRows = 0;
    std::string ProcessMapMethod;
    std::string TrafficMethod;

    bool operator==(const CaptureStatus &) const = default;
};

struct ProgramSummary {
    std::string Program;
    std::int64_t Count = 0;
    std::int64_t UniqueIPs = 0;
    std::vector<std::int64_t> PIDs; // always written, [] when empty

    bool operator==(const ProgramSummary &) const = default;
};

struct CountrySummary {
    std::string Country;
    std::int64_t Count = 0;
    std::int64_t UniqueIPs = 0;

    bool operator==(const CountrySummary &) const = default;
};

inline constexpr const char *kSnapshotNote =
    "Parvel leser aktive TCP-tilkoblinger via Get-NetTCPConnection med netstat-fallback. Speedometer "
    "bruker Get-NetAdapterStatistics med netstat -e fallback. Per-IP byte-tellere krever Enhanced "
    "Capture/WinDivert/WFP.";

// A default-constructed Snapshot already carries the name, version, vendor and fixed note, so
// filling it only needs the live values.
struct Snapshot {
    std::string Name = kProductName;
    std::string Version = kVersion;
    std::string Vendor = kVendor;
    std::string Now;
    std::optional<std::vector<Conn>> Connections; // absent (null) when there are none
    std::vector<ProgramSummary> Programs;
    std::vector<CountrySummary> Countries;
    std::optional<std::vector<Alert>> Alerts; // absent (null) when there are none
    TrafficStats Traffic;
    std::int64_t TotalConnections = 0;
    std::int64_t UniqueRemoteIPs = 0;
    std::int64_t UniquePrograms = 0;
    std::string CaptureMode;
    std::string GeoMode;
    CaptureStatus Capture;
    std::string Note = kSnapshotNote;
};

} // namespace parvel
