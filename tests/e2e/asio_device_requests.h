#pragma once
// Kernel-side requests to the ASIO device of a booted machine: a handle with
// its client and, when asked, a device context, and the raw Windows error of
// a function (past the dispatch's common checks, before the status table).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/files.h"
#include "machine_fixture.h"
#include "nt/asio/asio.h"

namespace test {

inline constexpr char16_t kAsioDevice[] = u"\\Device\\nixorak4Asio000";

inline ULONG AsioId(ULONG card, ULONG direction, ULONG pair) {
    // The second card's stereo base is 128; outputs follow the 64 inputs.
    return AsioDeviceIdTag << 16 | (card * 128 + (direction == 0 ? pair : 64 + pair));
}

// One open handle of the ASIO device with a client on it.
class AsioHandle {
public:
    AsioHandle() {
        EXPECT_EQ(sim::OpenDeviceFile(kAsioDevice, &file_), STATUS_SUCCESS);
        EXPECT_EQ(Call(IOCTL_ASIO_OPEN_CLIENT, nullptr, 0, &client_, sizeof client_), AsioOk);
    }
    ~AsioHandle() {
        if (file_) {
            EXPECT_EQ(sim::CloseDeviceFile(file_), STATUS_SUCCESS);
        }
    }
    AsioHandle(const AsioHandle&) = delete;
    AsioHandle& operator=(const AsioHandle&) = delete;

    // The handler's Windows error for the request.
    ULONG Call(ULONG function, const void* in, ULONG in_bytes, void* out, ULONG out_bytes,
               ULONG* byte_count = nullptr) const {
        AsioCall call{};
        call.File = file_;
        call.Input = static_cast<const UCHAR*>(in);
        call.InputLength = in_bytes;
        call.Output = static_cast<UCHAR*>(out);
        call.OutputLength = out_bytes;
        const ULONG error = AsioIoctlSwitch(call, function - AsioFunctionBase);
        if (byte_count) *byte_count = call.ByteCount;
        return error;
    }
    // A request of the handle and one more word.
    ULONG CallWord(ULONG function, ULONG word, void* out, ULONG out_bytes, ULONG* byte_count = nullptr) const {
        UCHAR in[12];
        std::memcpy(in, &client_, 8);
        std::memcpy(in + 8, &word, 4);
        return Call(function, in, sizeof in, out, out_bytes, byte_count);
    }
    ULONG CallHandle(ULONG function, void* out = nullptr, ULONG out_bytes = 0) const {
        return Call(function, &client_, sizeof client_, out, out_bytes);
    }

    // An open-context or claim request: the header, then the ids; `length`
    // overrides the byte count sent.
    std::vector<UCHAR> DeviceRequest(const std::vector<ULONG>& ids, ULONG count, LONG pref_csrc = -1,
                                     ULONG pref_rate = 0) const {
        AsioOpenContextRequest header{};
        header.Client = client_;
        header.NotificationRoutine = 0x1000;
        header.BufferSize = 1;
        header.PrefSRate = pref_rate;
        header.PrefCsrc = pref_csrc;
        header.DeviceCount = count;
        std::vector<UCHAR> request(sizeof header + 4 * ids.size());
        std::memcpy(request.data(), &header, sizeof header);
        // One id at a time: one copy of 4 * count bytes makes GCC 12 under
        // -O3 follow an impossible path through the callers' tables and warn
        // of a bound near 2^64 (-Wstringop-overflow, -Wrestrict), a false
        // positive of that compiler.
        for (size_t i = 0; i < ids.size(); ++i) std::memcpy(request.data() + sizeof header + 4 * i, &ids[i], 4);
        if (request.size() < AsioOpenContextMinimum) request.resize(AsioOpenContextMinimum);
        return request;
    }
    ULONG OpenContext(const std::vector<ULONG>& ids = {}, LONG pref_csrc = -1) const {
        const auto request = DeviceRequest(ids, ULONG(ids.size()), pref_csrc);
        return Call(IOCTL_ASIO_OPEN_CONTEXT, request.data(), ULONG(request.size()), nullptr, 0);
    }
    ULONG Claim(const std::vector<ULONG>& ids, LONG pref_csrc = -1, ULONG pref_rate = 0) const {
        const auto request = DeviceRequest(ids, ULONG(ids.size()), pref_csrc, pref_rate);
        return Call(IOCTL_ASIO_CLAIM_DEVICES, request.data(), ULONG(request.size()), nullptr, 0);
    }

    AsioClient* Client() const {
        for (auto* c = static_cast<AsioClient*>(ListFirst(g_AsioClientList)); c;
             c = static_cast<AsioClient*>(ListNext(g_AsioClientList, c)))
            if (c->FileObject == file_) return c;
        return nullptr;
    }
    PFILE_OBJECT File() const { return file_; }
    AsioClientHandle Handle() const { return client_; }

private:
    PFILE_OBJECT file_ = nullptr;
    AsioClientHandle client_ = 0;
};

// The device records in list order.
inline std::vector<AsioDeviceRecord*> DeviceRecords() {
    std::vector<AsioDeviceRecord*> records;
    for (auto* r = static_cast<AsioDeviceRecord*>(ListFirst(g_AsioDeviceRecords)); r;
         r = static_cast<AsioDeviceRecord*>(ListNext(g_AsioDeviceRecords, r)))
        records.push_back(r);
    return records;
}

inline AsioDeviceRecord* RecordWithId(ULONG id) {
    for (AsioDeviceRecord* r : DeviceRecords())
        if (r->DeviceId == id) return r;
    return nullptr;
}

}  // namespace test
