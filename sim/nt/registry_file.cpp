// The registry file: the export text saved atomically (a temporary file in
// the same folder, synced, renamed over the old one, folder synced), so a
// machine that dies while saving keeps the previous file whole.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "control/registry.h"
#include "registry_text.h"

namespace sim {
namespace {

constexpr size_t kSaveChunkBytes = 4096;
std::atomic<void (*)(size_t)> g_save_hook{nullptr};

std::mutex& SaveLock() {
    static std::mutex lock;
    return lock;
}

bool WriteAll(int fd, const char* bytes, size_t size) {
    while (size != 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

bool SyncFolderOf(const std::string& path) {
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::string RegExportText() { return nt::registry::ExportText(); }

void RegSetSaveHook(void (*hook)(size_t bytes_written)) { g_save_hook = hook; }

bool RegSaveFile(const std::string& path) {
    const std::string text = nt::registry::ExportText();
    std::lock_guard guard(SaveLock());
    // One fixed temporary name: a save cut short leaves it behind, and the
    // next save truncates and replaces it.
    const std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t written = 0; ok && written < text.size();) {
        size_t chunk = std::min(kSaveChunkBytes, text.size() - written);
        ok = WriteAll(fd, text.data() + written, chunk);
        written += chunk;
        if (auto hook = g_save_hook.load(); ok && hook) hook(written);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    return SyncFolderOf(path);
}

bool RegLoadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return false;
    return nt::registry::ImportText(text.str());
}

}  // namespace sim
