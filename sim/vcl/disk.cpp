// The library's file routines over the C: drive's host folder.
#include "disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vcl/ioutils.h"
#include "vcl/sysutils.h"
#include "win32/modules.h"

namespace sim::vcl {

std::optional<std::string> HostFileOf(const std::string& windows_path) {
    if (windows_path.size() < 3 || (windows_path[0] != 'C' && windows_path[0] != 'c') || windows_path[1] != ':' ||
        windows_path[2] != '\\')
        return std::nullopt;
    const std::string host = sim::win32::HostPathOf(windows_path);
    if (host == windows_path || host.empty() || host[0] != '/') return std::nullopt;  // no C: drive
    return host;
}

std::optional<std::string> ReadWholeFile(const std::string& windows_path) {
    const auto host = HostFileOf(windows_path);
    if (!host) return std::nullopt;
    const int fd = open(host->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        bytes.append(buffer, size_t(got));
    }
    close(fd);
    return bytes;
}

bool WriteWholeFile(const std::string& windows_path, const std::string& bytes) {
    const auto host = HostFileOf(windows_path);
    if (!host) return false;
    const int fd = open(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            close(fd);
            return false;
        }
        done += size_t(put);
    }
    const bool flushed = fsync(fd) == 0;
    return close(fd) == 0 && flushed;
}

bool ReplaceWith(const std::string& from, const std::string& to) {
    const auto host_from = HostFileOf(from);
    const auto host_to = HostFileOf(to);
    return host_from && host_to && std::rename(host_from->c_str(), host_to->c_str()) == 0;
}

}  // namespace sim::vcl

using sim::vcl::HostFileOf;

bool FileExists(const String& file_name) {
    const auto host = HostFileOf(file_name);
    struct stat status {};
    return host && stat(host->c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool DirectoryExists(const String& folder_name) {
    const auto host = HostFileOf(folder_name);
    struct stat status {};
    return host && stat(host->c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool DeleteFile(const String& file_name) {
    const auto host = HostFileOf(file_name);
    return host && FileExists(file_name) && unlink(host->c_str()) == 0;
}

bool RenameFile(const String& old_name, const String& new_name) {
    const auto host_old = HostFileOf(old_name);
    const auto host_new = HostFileOf(new_name);
    if (!host_old || !host_new) return false;
    struct stat status {};
    if (stat(host_new->c_str(), &status) == 0) return false;  // MoveFile does not replace
    return std::rename(host_old->c_str(), host_new->c_str()) == 0;
}

void TFile::Move(const String& source, const String& destination) {
    if (!RenameFile(source, destination))
        throw EInOutError("Cannot move file \"" + source + "\" to \"" + destination + "\"", 5);
}

void TFile::Replace(const String& source, const String& destination) {
    // rename(2) puts the new file in the old one's place in one step.
    if (!FileExists(source) || !FileExists(destination) || !sim::vcl::ReplaceWith(source, destination))
        throw EInOutError("Cannot replace file \"" + destination + "\" by \"" + source + "\"", 5);
}
