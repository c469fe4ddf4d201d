// The control device as its user-mode clients use it: version, the card's
// settings record, a hardware refresh, shared DMA blocks, register views and
// the handler-table functions, on a started card of a booted machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "asio_device_requests.h"
#include "control/dma.h"
#include "control/objects.h"
#include "control/pool.h"
#include "control/process.h"
#include "machine_fixture.h"
#include "nt/driver/control_device.h"
#include "settings/settings.h"
#include "shared/card_config.h"
#include "shared/card_init_code.h"
#include "shared/card_property_wire.h"
#include "support/test_support.h"
#include "windows.h"

namespace {

using test::DriverMachine;

// A process with a control handle of card 0, opened by its interface path.
class ControlClient {
public:
    ControlClient(DriverMachine& m, const char* name) : ControlClient(m, sim::CreateProcess(name), true) {}
    // A second handle in the process of `first` (which ends that process).
    ControlClient(DriverMachine& m, const ControlClient& first) : ControlClient(m, first.process_, false) {}
    ~ControlClient() {
        Close();
        if (ends_process_) sim::EndProcess(process_);
        ObDereferenceObject(process_);
    }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // The Windows error of the request (0 for success); *bytes gets the count.
    DWORD Call(DWORD code, const void* in, DWORD in_bytes, void* out, DWORD out_bytes, DWORD* bytes = nullptr) {
        sim::ProcessScope scope(process_);
        DWORD returned = 0xDEAD;
        const BOOL ok =
            DeviceIoControl(handle_, code, const_cast<void*>(in), in_bytes, out, out_bytes, &returned, nullptr);
        if (bytes) *bytes = returned;
        return ok ? 0 : GetLastError();
    }
    void Close() {
        if (handle_ == INVALID_HANDLE_VALUE) return;
        sim::ProcessScope scope(process_);
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    // The process ends with its handle still open: the system closes it.
    void End() {
        sim::EndProcess(process_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    bool Sees(uint64_t address, size_t bytes) const {
        for (const sim::UserView& view : sim::ProcessViews(process_)) {
            const auto base = reinterpret_cast<uint64_t>(view.address);
            if (address >= base && address + bytes <= base + view.length) return true;
        }
        return false;
    }
    PEPROCESS process() const { return process_; }

private:
    ControlClient(DriverMachine& m, PEPROCESS process, bool ends_process)
        : process_(process), ends_process_(ends_process) {
        ObReferenceObject(process_);  // its views stay visible after it ended
        const UNICODE_STRING& link = m.Header(0)->InterfaceLink;
        std::u16string path(link.Buffer, link.Length / 2);
        path.replace(0, 4, u"\\\\?\\");  // "\??\" as user mode writes it
        sim::ProcessScope scope(process_);
        handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
    }

    PEPROCESS process_;
    bool ends_process_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST(ControlDevice, EachCodeChecksItsLengths) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ControlClient client(m, "panel.exe");
    std::vector<uint8_t> in(2000), out(2000);
    struct Case {
        const char* label;
        DWORD code;
        DWORD in_bytes, out_bytes;
        DWORD error;
        DWORD bytes;  // on success
    };
    const Case cases[] = {
        {"version", IOCTL_CARD_GET_VERSION, 0, 2, 0, 2},
        {"version, 4-byte buffer", IOCTL_CARD_GET_VERSION, 0, 4, ERROR_INSUFFICIENT_BUFFER, 0},
        {"configurable", IOCTL_CARD_CONFIGURABLE, 0, 4, 0, 4},
        {"configurable, 8 bytes", IOCTL_CARD_CONFIGURABLE, 0, 8, ERROR_INSUFFICIENT_BUFFER, 0},
        {"settings record into 2000 bytes", IOCTL_CARD_GET_CONFIG, 0, 2000, 0, sizeof(TCardConfig)},
        {"settings record into 1227 bytes", IOCTL_CARD_GET_CONFIG, 0, 1227, ERROR_INSUFFICIENT_BUFFER, 0},
        {"short settings record", IOCTL_CARD_SET_CONFIG, 1227, 0, ERROR_INVALID_PARAMETER, 0},
        {"refresh", IOCTL_CARD_REFRESH_HARDWARE, 4, 4, 0, 4},
        {"refresh without input", IOCTL_CARD_REFRESH_HARDWARE, 0, 4, ERROR_INVALID_PARAMETER, 0},
        {"refresh with 8 output bytes", IOCTL_CARD_REFRESH_HARDWARE, 4, 8, ERROR_INSUFFICIENT_BUFFER, 0},
        {"allocation, short descriptor", IOCTL_CARD_ALLOC_SHARED, 51, 52, ERROR_INVALID_PARAMETER, 0},
        {"allocation, long reply", IOCTL_CARD_ALLOC_SHARED, 52, 53, ERROR_INSUFFICIENT_BUFFER, 0},
        {"read, short request", IOCTL_CARD_READ_SHARED, 52, 16, ERROR_INVALID_PARAMETER, 0},
        {"map, a window the card has not", IOCTL_CARD_MAP_REGISTERS, 8, 8, ERROR_INVALID_PARAMETER, 0},
        {"unmap of no view", IOCTL_CARD_UNMAP_REGISTERS, 8, 0, ERROR_INVALID_PARAMETER, 0},
        {"handler slot without a handler", IOCTL_CARD_HANDLER_0, 4, 16, ERROR_INVALID_PARAMETER, 0},
        {"handler slot, no output", IOCTL_CARD_HANDLER_7, 4, 0, ERROR_INVALID_PARAMETER, 0},
        {"an unknown code", CardControlCode(0x805, CardMethodBuffered), 0, 4, ERROR_INVALID_FUNCTION, 0},
        {"a table code with another method", CardControlCode(0x810, CardMethodBuffered), 0, 4, ERROR_INVALID_FUNCTION,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::fill(in.begin(), in.end(), 0);
        if (c.code == IOCTL_CARD_MAP_REGISTERS) in[4] = 2;  // Index 2: the card has two windows
        DWORD bytes = 0;
        EXPECT_EQ(client.Call(c.code, c.in_bytes ? in.data() : nullptr, c.in_bytes, c.out_bytes ? out.data() : nullptr,
                              c.out_bytes, &bytes),
                  c.error);
        if (c.error == 0) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
    uint8_t version[2] = {};
    ASSERT_EQ(client.Call(IOCTL_CARD_GET_VERSION, nullptr, 0, version, sizeof version), 0u);
    EXPECT_EQ(version[0], 0x21);
    EXPECT_EQ(version[1], 0x04);
}

TEST(ControlDevice, SettingsRecordIsReadAppliedAndStoredAtClose) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ControlClient client(m, "panel.exe");
    TCardConfig record{};
    ASSERT_EQ(client.Call(IOCTL_CARD_GET_CONFIG, nullptr, 0, &record, sizeof record), 0u);
    EXPECT_EQ(std::memcmp(&record, CardSettingsEntry(0), sizeof record), 0);
    ASSERT_EQ(client.Call(IOCTL_CARD_SET_CONFIG, &record, sizeof record, nullptr, 0), 0u);

    ULONG configurable = 0;
    ASSERT_EQ(client.Call(IOCTL_CARD_CONFIGURABLE, nullptr, 0, &configurable, sizeof configurable), 0u);
    EXPECT_EQ(configurable, 1u);
    {
        // A claimed ASIO device opens its channels on the card.
        test::AsioHandle asio;
        ASSERT_EQ(asio.OpenContext({test::AsioId(0, 0, 0)}), 0u);
        ASSERT_EQ(client.Call(IOCTL_CARD_CONFIGURABLE, nullptr, 0, &configurable, sizeof configurable), 0u);
        EXPECT_EQ(configurable, 0u);
    }
    ASSERT_EQ(client.Call(IOCTL_CARD_CONFIGURABLE, nullptr, 0, &configurable, sizeof configurable), 0u);
    EXPECT_EQ(configurable, 1u);

    // The close stores the record under the card's key.
    const std::string key = std::string(sim::Machine::kParametersKey) + "\\card0";
    sim::RegSetDword(key, "DmaNumBlocks", 0xDEAD);
    client.Close();
    EXPECT_EQ(sim::RegGetDword(key, "DmaNumBlocks"), record.PciCfg.DmaNumBlocks);
}

SharedBlockDescriptor Allocate(ControlClient& client, uint32_t size, DWORD* error) {
    SharedBlockDescriptor block{};
    block.Size = size;
    *error = client.Call(IOCTL_CARD_ALLOC_SHARED, &block, sizeof block, &block, sizeof block);
    return block;
}

TEST(ControlDevice, SharedBlocksAreMappedForTheirOwnerAndCopiedInRange) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ControlClient owner(m, "library.exe");
    DWORD error = 0;
    const SharedBlockDescriptor block = Allocate(owner, 4096, &error);
    ASSERT_EQ(error, 0u);
    EXPECT_TRUE(owner.Sees(block.UserAddress, 4096));
    // The record is packed: its fields are copied before they are compared.
    const uint64_t logical = block.LogicalAddress, block_id = block.BlockId;
    EXPECT_NE(logical, 0u);
    EXPECT_NE(block_id, 0u);
    auto* view = reinterpret_cast<uint8_t*>(uintptr_t(block.UserAddress));
    EXPECT_EQ(view[0] | view[4095], 0) << "zeroed";

    // A write lands in the owner's view; a read gives it back.
    SharedBlockTransfer transfer{block, 100, 8};
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(owner.Call(IOCTL_CARD_WRITE_SHARED, &transfer, sizeof transfer, const_cast<uint8_t*>(data), 8), 0u);
    EXPECT_EQ(std::memcmp(view + 100, data, 8), 0);
    uint8_t back[16] = {};
    ASSERT_EQ(owner.Call(IOCTL_CARD_READ_SHARED, &transfer, sizeof transfer, back, sizeof back), 0u);
    EXPECT_EQ(std::memcmp(back, data, 8), 0);

    struct Case {
        const char* label;
        uint32_t offset, length;
        uint64_t block_id;
        DWORD out_bytes;
    };
    const Case refused[] = {
        {"past the end", 4090, 8, block.BlockId, 16},
        {"offset and length wrapping", 0xFFFFFFF8u, 16, block.BlockId, 16},
        {"more than the caller's buffer", 0, 32, block.BlockId, 16},
        {"a block id nobody was given", 0, 8, block.BlockId + 1000, 16},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        SharedBlockTransfer bad{block, c.offset, c.length};
        bad.Block.BlockId = c.block_id;
        EXPECT_EQ(owner.Call(IOCTL_CARD_READ_SHARED, &bad, sizeof bad, back, c.out_bytes),
                  DWORD(ERROR_INVALID_PARAMETER));
    }
    DWORD zero_error = 0;
    Allocate(owner, 0, &zero_error);
    EXPECT_EQ(zero_error, DWORD(ERROR_INVALID_PARAMETER)) << "an empty block";

    SharedBlockDescriptor freed = block;
    ASSERT_EQ(owner.Call(IOCTL_CARD_FREE_SHARED, &freed, sizeof freed, nullptr, 0), 0u);
    EXPECT_FALSE(owner.Sees(block.UserAddress, 1));
    EXPECT_EQ(owner.Call(IOCTL_CARD_FREE_SHARED, &freed, sizeof freed, nullptr, 0), DWORD(ERROR_INVALID_PARAMETER))
        << "freed once";
}

// A block is reached only through the handle that made it: a request that
// names it exactly, ids and all, through any other handle (of another
// process, or another handle of the owner's) is refused as naming no block,
// and the block, its contents and the owner's view stay.
TEST(ControlDevice, ABlockIsReachedOnlyThroughTheHandleThatMadeIt) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ControlClient owner(m, "library.exe");
    ControlClient other_process(m, "panel.exe");
    ControlClient other_handle(m, owner);
    DWORD error = 0;
    SharedBlockDescriptor block = Allocate(owner, 8192, &error);
    ASSERT_EQ(error, 0u);
    ASSERT_TRUE(owner.Sees(block.UserAddress, 8192));
    auto* view = reinterpret_cast<uint8_t*>(uintptr_t(block.UserAddress));
    view[0] = 0x5A;

    struct Intruder {
        const char* label;
        ControlClient* client;
    };
    const Intruder intruders[] = {{"another process", &other_process}, {"another handle of the owner", &other_handle}};
    for (const Intruder& intruder : intruders) {
        SCOPED_TRACE(intruder.label);
        SharedBlockTransfer transfer{block, 0, 8};
        uint8_t data[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(intruder.client->Call(IOCTL_CARD_READ_SHARED, &transfer, sizeof transfer, data, sizeof data),
                  DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(data[0], 0xEE) << "nothing of the block was read";
        EXPECT_EQ(intruder.client->Call(IOCTL_CARD_WRITE_SHARED, &transfer, sizeof transfer, data, sizeof data),
                  DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(view[0], 0x5A) << "nothing was written";
        SharedBlockDescriptor named = block;
        EXPECT_EQ(intruder.client->Call(IOCTL_CARD_FREE_SHARED, &named, sizeof named, nullptr, 0),
                  DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_TRUE(owner.Sees(block.UserAddress, 8192));
    }
    // The owner still has all of it.
    SharedBlockTransfer transfer{block, 0, 1};
    uint8_t back = 0;
    ASSERT_EQ(owner.Call(IOCTL_CARD_READ_SHARED, &transfer, sizeof transfer, &back, 1), 0u);
    EXPECT_EQ(back, 0x5A);
    ASSERT_EQ(owner.Call(IOCTL_CARD_FREE_SHARED, &block, sizeof block, nullptr, 0), 0u);
    EXPECT_FALSE(owner.Sees(block.UserAddress, 1));
}

size_t SharedBlockRecords() { return sim::PoolOutstandingBlocks(sim::Tag("SHMB")); }

// A handle's blocks, with their common buffers and the owner's views, go at
// its cleanup: when it is closed, and when its process ends with it open.
// Another handle's blocks stay.
TEST(ControlDevice, BlocksOutliveTheirHandleNoLonger) {
    struct Row {
        const char* label;
        bool end_process;
    };
    const Row rows[] = {{"handle closed", false}, {"process ended with the handle open", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        DriverMachine m;
        ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
        const size_t card_buffers = sim::DmaCommonBuffersOutstanding();
        ControlClient stays(m, "panel.exe");
        DWORD error = 0;
        SharedBlockDescriptor kept = Allocate(stays, 4096, &error);
        ASSERT_EQ(error, 0u);
        {
            ControlClient leaves(m, "library.exe");
            std::vector<uint64_t> addresses;
            for (uint32_t size : {4096u, 100u, 65536u}) {
                const uint64_t address = Allocate(leaves, size, &error).UserAddress;  // packed: copied out
                addresses.push_back(address);
                ASSERT_EQ(error, 0u);
            }
            ASSERT_EQ(sim::DmaCommonBuffersOutstanding(), card_buffers + 4);
            if (row.end_process)
                leaves.End();
            else
                leaves.Close();
            EXPECT_EQ(sim::DmaCommonBuffersOutstanding(), card_buffers + 1);
            for (uint64_t address : addresses) EXPECT_FALSE(leaves.Sees(address, 1));
        }
        SharedBlockTransfer transfer{kept, 0, 4};
        uint8_t data[4] = {};
        EXPECT_EQ(stays.Call(IOCTL_CARD_READ_SHARED, &transfer, sizeof transfer, data, sizeof data), 0u);
        EXPECT_TRUE(stays.Sees(kept.UserAddress, 4096));
        stays.Close();
        EXPECT_EQ(sim::DmaCommonBuffersOutstanding(), card_buffers);
        EXPECT_FALSE(stays.Sees(kept.UserAddress, 1));
        EXPECT_EQ(SharedBlockRecords(), 0u);
    }
}

// The answer of a card property with no payload, sent as the panel sends it.
LONG SetProperty(ControlClient& client, int32_t id) {
    uint8_t reply[64] = {};
    const DWORD error = client.Call(IOCTL_CARD_SET_PROPERTY, &id, sizeof id, reply, sizeof reply);
    EXPECT_EQ(error, 0u) << "property " << id;
    CardProperty::ReplyHeader head;
    std::memcpy(&head, reply, sizeof head);
    return head.Result;
}

// The re-init after an FPGA reset rebuilds the card object and gives back
// its DMA adapter: blocks of that adapter that a control client still holds
// go first (the adapter is never put with common buffers of it left), and
// the client's descriptor names no block afterwards.
TEST(ControlDevice, ReloadWithASharedBlockLeftDoesNotPutTheAdapterWithIt) {
    struct Row {
        const char* label;
        std::vector<int32_t> properties;
    };
    const Row rows[] = {
        {"reload", {pid_Card_Reload}},
        {"reset, then re-init", {pid_Fpga_Reset, pid_Fpga_ReInit}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        DriverMachine m;
        sim::hw::CardModelParameters parameters;
        parameters.fpga_reload_ns = 100'000'000;
        ASSERT_EQ(m.PlugAndStart(parameters), STATUS_SUCCESS);
        const size_t card_buffers = sim::DmaCommonBuffersOutstanding();
        ControlClient client(m, "panel.exe");
        DWORD error = 0;
        const SharedBlockDescriptor block = Allocate(client, 4096, &error);
        ASSERT_EQ(error, 0u);

        for (int32_t id : row.properties) EXPECT_EQ(SetProperty(client, id), ic_Ok) << "property " << id;
        CardInstance* instance = DriverMachine::InstanceNumbered(0);
        ASSERT_TRUE(instance && instance->Card);
        EXPECT_TRUE(instance->Card->Started);
        EXPECT_EQ(sim::DmaCommonBuffersOutstanding(), card_buffers);
        EXPECT_FALSE(client.Sees(block.UserAddress, 1));
        SharedBlockTransfer transfer{block, 0, 4};
        uint8_t data[4] = {};
        EXPECT_EQ(client.Call(IOCTL_CARD_READ_SHARED, &transfer, sizeof transfer, data, sizeof data),
                  DWORD(ERROR_INVALID_PARAMETER));
        // The rebuilt card serves blocks again.
        const SharedBlockDescriptor again = Allocate(client, 4096, &error);
        EXPECT_EQ(error, 0u);
        EXPECT_TRUE(client.Sees(again.UserAddress, 4096));
        client.Close();
        EXPECT_EQ(SharedBlockRecords(), 0u);
        m.machine.RemoveCard(0);
        EXPECT_EQ(sim::DmaAdaptersOutstanding(), 0u);
    }
}

// The card's register windows are trap regions of this platform that only
// the register routines reach: a user view of them cannot be made, and the
// request says so.
TEST(ControlDevice, RegisterWindowsCannotBeViewedFromUserModeHere) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ControlClient client(m, "library.exe");
    const size_t views = sim::ProcessViews(client.process()).size();
    const RegisterWindowRequest window{0, 0};
    uint64_t address = 0;
    EXPECT_EQ(client.Call(IOCTL_CARD_MAP_REGISTERS, &window, sizeof window, &address, sizeof address),
              DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(sim::ProcessViews(client.process()).size(), views);
}

// What clients still hold goes with the card; their handles close later.
TEST(ControlDevice, LeftoverBlocksGoWithTheCard) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    {
        ControlClient client(m, "library.exe");
        DWORD error = 0;
        const SharedBlockDescriptor block = Allocate(client, 4096, &error);
        ASSERT_EQ(error, 0u);
        m.machine.RemoveCard(0);
        EXPECT_FALSE(client.Sees(block.UserAddress, 1));
        EXPECT_EQ(SharedBlockRecords(), 0u);
        client.Close();
    }
    EXPECT_EQ(m.machine.UnloadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(test::DriverPoolReport(), "");
}

// The unlocked property codes pass the driver mutex only for the upload-
// state query the panel polls; any other property waits for the mutex.
TEST(ControlDevice, OnlyTheUploadStateQueryPassesTheDriverMutex) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ControlClient client(m, "panel.exe");
    struct Case {
        const char* label;
        DWORD code;
        LONG id;
        bool waits;
    };
    const Case cases[] = {
        {"upload state, unlocked get", IOCTL_CARD_GET_PROPERTY_UNLOCKED, 66, false},
        {"product info, unlocked get", IOCTL_CARD_GET_PROPERTY_UNLOCKED, 32, true},
        {"a set property, unlocked", IOCTL_CARD_SET_PROPERTY_UNLOCKED, 100, true},
        {"upload state, locked get", IOCTL_CARD_GET_PROPERTY, 66, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::atomic<bool> returned{false};
        LockDriverMutex(0);
        std::thread caller([&] {
            uint8_t reply[64] = {};
            client.Call(c.code, &c.id, sizeof c.id, reply, sizeof reply);
            returned = true;
        });
        if (c.waits) {
            // Held at the driver mutex: the call waits there and has not returned.
            EXPECT_TRUE(test::Eventually([&] { return sim::WaiterCount(g_DriverGlobals->DriverMutex.Header) >= 1; }));
            EXPECT_FALSE(returned.load());
        } else {
            EXPECT_TRUE(test::Eventually([&] { return returned.load(); })) << "it returned with the mutex held";
        }
        LockDriverMutex(1);
        caller.join();
        EXPECT_TRUE(returned.load());
    }
}

}  // namespace
