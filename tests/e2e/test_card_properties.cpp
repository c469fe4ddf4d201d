// Card properties as the control panel sends them: through the card's
// control device from a user process, on a started card of a booted
// machine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/process.h"
#include "flash.h"
#include "machine_fixture.h"
#include "nt/driver.h"
#include "shared/card_control_wire.h"
#include "shared/card_property_wire.h"
#include "windows.h"

namespace {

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

}  // namespace
