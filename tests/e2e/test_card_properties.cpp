// Card properties as the control panel sends them: through the card's
// control device from a user process, on a started card of a booted
// machine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card/card.h"
#include "control/card_model.h"
#include "control/process.h"
#include "flash/flash.h"
#include "flash/fw_upload.h"
#include "machine_fixture.h"
#include "nt/driver/device_header.h"
#include "shared/card_control_wire.h"
#include "shared/card_property_wire.h"
#include "support/test_support.h"
#include "windows.h"

namespace {

// A card's control device as the panel opens it, from the calling thread's
// process.
HANDLE OpenControl(const DeviceHeader* header) {
    std::u16string path(header->InterfaceLink.Buffer, header->InterfaceLink.Length / 2);
    path.replace(0, 4, u"\\\\?\\");
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

struct PropertyReply {
    int32_t result = 0;
    std::vector<uint8_t> data;
    uint32_t Word(size_t index) const {
        uint32_t word = 0xDEADBEEF;
        if (data.size() >= 4 * (index + 1)) std::memcpy(&word, data.data() + 4 * index, 4);
        return word;
    }
};

// A set property with its payload; the reply's result and data.
PropertyReply SetProperty(HANDLE handle, int32_t id, const void* payload, size_t bytes, size_t room) {
    std::vector<uint8_t> request(4 + bytes);
    std::memcpy(request.data(), &id, 4);
    if (bytes) std::memcpy(request.data() + 4, payload, bytes);
    std::vector<uint8_t> reply(8 + room);
    DWORD got = 0;
    PropertyReply answer;
    if (!DeviceIoControl(handle, IOCTL_CARD_SET_PROPERTY, request.data(), DWORD(request.size()), reply.data(),
                         DWORD(reply.size()), &got, nullptr) ||
        got < 8) {
        answer.result = -49;
        return answer;
    }
    CardProperty::ReplyHeader head;
    std::memcpy(&head, reply.data(), sizeof head);
    answer.result = head.Result;
    answer.data.assign(reply.begin() + 8, reply.begin() + 8 + head.Length);
    return answer;
}

// The start (binary records) or a data request with `bytes` of the caller's
// memory; answers the reply's error word.
uint32_t UploadRequest(HANDLE handle, int32_t id, const std::vector<uint8_t>& bytes) {
    const CardProperty::FwUpldBlock block{reinterpret_cast<uint64_t>(bytes.data()), uint32_t(bytes.size()), 0xEE};
    const PropertyReply reply = SetProperty(handle, id, &block, sizeof block, sizeof block);
    return reply.result == pr_Ok ? reply.Word(3) : 0xDEAD;
}

uint32_t Stop(HANDLE handle) {
    const uint32_t word = 0;
    const PropertyReply reply = SetProperty(handle, pid_FwUpld_Stop, &word, sizeof word, sizeof word);
    return reply.result == pr_Ok ? reply.Word(0) : 0xDEAD;
}

const std::vector<uint8_t> kBinaryStart = {2, 0, 0, 0};

std::vector<uint8_t> Image(size_t length) {
    std::vector<uint8_t> image(length);
    for (size_t i = 0; i < length; ++i) image[i] = uint8_t(i * 7 + 3);
    return image;
}

TEST(CardProperties, ProductInfoAndUploadStateReachTheProcess) {
    test::DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    const DeviceHeader* header = m.Header(0);
    ASSERT_NE(header, nullptr);

    PEPROCESS process = sim::CreateProcess("panel.exe");
    {
        sim::ProcessScope scope(process);
        std::u16string path(header->InterfaceLink.Buffer, header->InterfaceLink.Length / 2);
        path.replace(0, 4, u"\\\\?\\");
        HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);

        struct Case {
            const char* label;
            DWORD code;
            int32_t id;
            int32_t length;  // reply data bytes
        };
        const Case cases[] = {
            {"product info", IOCTL_CARD_GET_PROPERTY, pid_ProductInfo, sizeof(PRODUCT_INFO)},
            {"upload state, unlocked", IOCTL_CARD_GET_PROPERTY_UNLOCKED, pid_FwUpld_GetState,
             sizeof(CardProperty::FwUpldState)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            std::vector<uint8_t> reply(64, 0xCC);
            DWORD bytes = 0;
            ASSERT_TRUE(DeviceIoControl(handle, c.code, const_cast<int32_t*>(&c.id), sizeof c.id, reply.data(),
                                        DWORD(reply.size()), &bytes, nullptr));
            ASSERT_EQ(bytes, DWORD(8 + c.length));
            CardProperty::ReplyHeader head;
            std::memcpy(&head, reply.data(), sizeof head);
            EXPECT_EQ(head.Result, pr_Ok);
            EXPECT_EQ(head.Length, c.length);
            if (c.id == pid_ProductInfo) {
                EXPECT_EQ(std::memcmp(reply.data() + 8, &header->Status.ProductInfo, sizeof(PRODUCT_INFO)), 0);
            } else {
                CardProperty::FwUpldState state;
                std::memcpy(&state, reply.data() + 8, sizeof state);
                EXPECT_EQ(state.State, FwUpldIdle);  // the driver entry's idle state
                EXPECT_EQ(state.Error, 0u);
            }
        }
        CloseHandle(handle);
    }
    sim::EndProcess(process);
}

// A panel that goes without its stop must not keep the card's MIDI polling
// and clock supervision held: closing its handle, or the end of its process,
// ends the upload it left.
TEST(CardProperties, AnUploadEndsWhenItsSendersHandleIsCleanedUp) {
    struct Row {
        const char* label;
        bool end_process;  // else the handle is closed
    };
    const Row rows[] = {{"the handle closed", false}, {"the process ended", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        test::DriverMachine m;
        ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
        CardObject* card = test::DriverMachine::InstanceNumbered(0)->Card;
        ASSERT_EQ(card->Irq.TimerHolds, 0);

        // Another process's handle of the card is not the sender's.
        PEPROCESS bystander = sim::CreateProcess("mixer.exe");
        HANDLE other = INVALID_HANDLE_VALUE;
        {
            sim::ProcessScope scope(bystander);
            other = OpenControl(m.Header(0));
            ASSERT_NE(other, INVALID_HANDLE_VALUE);
        }
        PEPROCESS panel = sim::CreateProcess("panel.exe");
        {
            sim::ProcessScope scope(panel);
            HANDLE handle = OpenControl(m.Header(0));
            ASSERT_NE(handle, INVALID_HANDLE_VALUE);
            ASSERT_EQ(UploadRequest(handle, pid_FwUpld_Start, kBinaryStart), 0u);
            ASSERT_EQ(UploadRequest(handle, pid_FwUpld_Data, Image(300)), 0u);
            EXPECT_EQ(card->Irq.TimerHolds, 1);
            {
                sim::ProcessScope other_scope(bystander);
                CloseHandle(other);
            }
            EXPECT_EQ(g_FwUpldState.State, 3u) << "another process's handle ended the upload";
            if (!row.end_process) CloseHandle(handle);
        }
        sim::EndProcess(panel);
        sim::EndProcess(bystander);
        EXPECT_EQ(g_FwUpldState.State, 7u);
        EXPECT_EQ(g_FwUpldState.Error, uint32_t(FwUpldErrSequence));
        EXPECT_EQ(card->Irq.TimerHolds, 0) << "the card's timer stays held";
    }
}

// The stop of a card that does not own the upload is out of sequence and
// leaves the owner's stop to post the job; the job then programs the flash
// even when the sender closes its handle right after its stop.
TEST(CardProperties, OnlyTheOwnerCardsStopProgramsTheUpload) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    test::DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    CardObject* owner = test::DriverMachine::InstanceNumbered(0)->Card;
    const std::vector<uint8_t> image = Image(600);
    PEPROCESS panel = sim::CreateProcess("panel.exe");
    {
        sim::ProcessScope scope(panel);
        HANDLE first = OpenControl(m.Header(0));
        HANDLE second = OpenControl(m.Header(1));
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        ASSERT_NE(second, INVALID_HANDLE_VALUE);
        ASSERT_EQ(UploadRequest(first, pid_FwUpld_Start, kBinaryStart), 0u);
        ASSERT_EQ(UploadRequest(first, pid_FwUpld_Data, image), 0u);

        EXPECT_EQ(Stop(second), uint32_t(FwUpldErrSequence));
        EXPECT_EQ(g_FwUpldState.State, 3u);
        EXPECT_EQ(Stop(first), 0u) << "the owner's stop was refused";
        CloseHandle(first);
        CloseHandle(second);
    }
    sim::EndProcess(panel);
    const bool ended = test::Eventually([&] { return g_FwUpldState.State == 7 && owner->Irq.TimerHolds == 0; },
                                        std::chrono::seconds(60));
    EXPECT_TRUE(ended) << "state " << g_FwUpldState.State << ", timer holds " << owner->Irq.TimerHolds;
    EXPECT_EQ(g_FwUpldState.Error, 0u);
    EXPECT_TRUE(m.machine.Card(0).ReadFlash(0, image.size()) == image) << "the flash does not hold the image";
}

}  // namespace
