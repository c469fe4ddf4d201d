#pragma once
// An ASIO host, as a real one drives a driver: it finds the drivers under
// HKLM\SOFTWARE\ASIO, creates one through COM by its class id, asks what it
// offers, creates buffers for N inputs and N outputs, streams a test signal
// for some seconds and checks what comes back on the inputs (a MADI
// loopback: outputs cabled to inputs). The program module asiohost.exe is
// HostMain; tests and the demo read its report.
//
// Contract: RunHost runs on a thread of a user process of the machine (COM
// is initialised and undone on that thread). One host runs at a time in a
// module: ASIO callbacks carry no context, so the running host's state is
// the module's.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace asiohost {

struct Options {
    std::string driver;         // the ASIO entry's name; empty: the first
    int32_t channels = 2;       // 0: every channel from first_channel on
    int32_t first_channel = 0;  // the driver's channel number of the first one used
    double rate_hz = 48000;
    int32_t buffer_samples = 0;  // 0: the driver's preferred size
    double seconds = 2;
    std::string report_path;  // also write the report there
    bool quiet = false;       // no report on stdout
    bool stop = true;         // false: return while running (a host that ends without stopping)
};

// The program's arguments (argv[0] is the program): --driver NAME,
// --channels N (or "all"), --first CHANNEL, --rate HZ, --buffer SAMPLES, --seconds S, --report PATH,
// --quiet, --no-stop. False with the reason on a bad argument.
bool ParseArguments(int argc, char** argv, Options* options, std::string* error);

struct DriverEntry {
    std::string name;   // the entry's key name
    std::string clsid;  // its "CLSID" value
    std::string description;
};
// The ASIO drivers registered on the machine, in registry order.
std::vector<DriverEntry> ListDrivers();

// The report: ordered "key: value" lines, and whether everything was ok.
struct Report {
    std::vector<std::pair<std::string, std::string>> lines;
    bool ok = false;

    void Add(const std::string& key, const std::string& value) { lines.emplace_back(key, value); }
    std::string Text() const;
};

Report RunHost(const Options& options);

// The program: parses, runs, prints and writes the report; 0 only when
// everything was ok.
int HostMain(int argc, char** argv);

// A report's text back as keys and values (the last of a repeated key wins).
std::map<std::string, std::string> ParseReport(const std::string& text);

}  // namespace asiohost
