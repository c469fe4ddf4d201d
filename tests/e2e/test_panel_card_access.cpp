// The control panel's card access against the real driver: the raw calls,
// Configurable, every property function with its request code and reply
// rule, the register functions, the unlocked upload poll while the driver
// mutex is held, a short reply, and the texts of the results and of the
// driver-initialisation error box.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <optional>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "card_access_texts.h"
#include "control/message_boxes.h"
#include "control/process.h"
#include "machine_fixture.h"
#include "nt/driver/dispatch.h"
#include "qbdrvifc.h"
#include "rtl_exceptions.h"
#include "shared/card_config.h"
#include "support/test_support.h"
#include "windows.h"
#include "winuser.h"

namespace {

using test::DriverMachine;

// The core-interface library's records as a 32-bit client sees them: the
// handle pair lies below 4 GiB, so the card record's 32-bit field holds it.
class LowRecords {
public:
    // MAP_32BIT makes the kernel pick an address in the low 2 GiB, so a pointer into this page
    // survives the cast to uint32_t in SetUp. Anonymous memory arrives zeroed, so both records
    // start with all fields 0.
    LowRecords() {
        memory_ = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        // mmap reports failure as (void*)-1, not as null. Turned into null here, a failed mapping
        // is skipped by the destructor and caught by SetUp's check of Card().
        if (memory_ == MAP_FAILED) memory_ = nullptr;
    }
    ~LowRecords() {
        if (memory_) munmap(memory_, kBytes);
    }
    // The object owns the mapping; a copy would unmap the same page a second time.
    LowRecords(const LowRecords&) = delete;
    LowRecords& operator=(const LowRecords&) = delete;
    TCardIfc* Card() { return static_cast<TCardIfc*>(memory_); }
    // Both records share the one page: the card record starts at byte 0 and the handle pair at
    // byte 512, so the card record must not grow past 512 bytes.
    HNTFY_NAME* Ntfy() { return reinterpret_cast<HNTFY_NAME*>(static_cast<uint8_t*>(memory_) + 512); }

private:
    static constexpr size_t kBytes = 4096;
    void* memory_ = nullptr;
};

// A started card and a panel process holding its control device.
class CardAccess : public ::testing::Test {
protected:
    // The card must be started before its interface link can be read, and the process scope must
    // be entered before CreateFileW so that the handle belongs to the panel process. A failed
    // ASSERT leaves early; gtest then skips the test body but still runs TearDown.
    void SetUp() override {
        ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
        process_ = sim::CreateProcess("nixorak4m.exe");
        scope_.emplace(process_);
        const UNICODE_STRING& link = m.Header(0)->InterfaceLink;
        // UNICODE_STRING counts its length in bytes, so half of it is the number of UTF-16 units:
        // 80 bytes are 40 characters. Passing the count also avoids relying on a terminating null.
        std::u16string path(link.Buffer, link.Length / 2);
        // The link carries the kernel's four-character prefix; CreateFileW takes the Win32 form,
        // also four characters long, so the rest of the path stays in place.
        path.replace(0, 4, u"\\\\?\\");
        handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(records_.Card());
        card = records_.Card();
        // The narrowing loses nothing only because LowRecords lies below 4 GiB; with ordinary heap
        // or stack memory the upper half of the address would be cut off.
        card->Ntfy = uint32_t(reinterpret_cast<uintptr_t>(records_.Ntfy()));
        records_.Ntfy()->hFile = HandleToULong(handle_);
    }
    // Also runs after a SetUp that stopped halfway, hence the checks on the handle and the
    // process. The handle is closed while the thread is still inside the process that opened it;
    // then the scope is left, and only then does the process end.
    void TearDown() override {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        scope_.reset();
        if (process_) sim::EndProcess(process_);
    }

    // Fetches the product record through the configuration request rather than the property call,
    // so the property tests compare against an answer that came by another route.
    PRODUCT_INFO DriverProductInfo() {
        TCardConfig config{};
        EXPECT_TRUE(DeviceIoControlOut(handle_, IOCTL_CARD_GET_CONFIG, &config, sizeof config));
        return config.ProductInfo;
    }

    // Declared first and therefore destroyed last: the records and the process scope are gone
    // before the machine with its driver goes.
    DriverMachine m;
    TCardIfc* card = nullptr;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    PEPROCESS process_ = nullptr;

private:
    std::optional<sim::ProcessScope> scope_;
    LowRecords records_;
};

// The On0 forms pass channel 0 explicitly, which is the unlocked path; Get and Set leave the
// channel to the function. The two Request forms call the same function and differ only in its
// final write flag.
enum class Call { Get, GetOn0, Set, SetOn0, RequestRead, RequestWrite, Write };

int32_t RunCall(Call call, const TCardIfc* card, int32_t id, void* buffer, uint32_t length) {
    switch (call) {
    case Call::Get: return GetCardProperty(card, id, buffer, length);
    case Call::GetOn0: return GetCardPropertyOn(card, id, buffer, length, 0);
    case Call::Set: return SetCardProperty(card, id, buffer, length);
    case Call::SetOn0: return SetCardPropertyOn(card, id, buffer, length, 0);
    case Call::RequestRead: return CardPropertyRequest(card, id, buffer, length, false);
    case Call::RequestWrite: return CardPropertyRequest(card, id, buffer, length, true);
    case Call::Write: return WriteCardProperty(card, id, buffer, length);
    }
    // Reached only by a value outside the enumerators, since each case returns.
    return 0;
}

// A filler other than 0, so that a reply byte of 0 can be told from a byte that nobody wrote.
constexpr uint8_t kUntouched = 0xCC;

// Each row runs one call on a freshly filled buffer and then compares the whole buffer, so a wrong
// result code, a missing copy and a write beyond the reply all show up under the row's label.
TEST_F(CardAccess, EveryPropertyFunctionSendsItsCodeAndKeepsTheReplyRules) {
    const PRODUCT_INFO product = DriverProductInfo();
    const CardProperty::ChnExists exists{{0, 1, 0}, 0xFFFF};
    const CardProperty::RegAccess ready_register{1, 4 * 61, 0};
    // Read straight from the simulated card, not through the driver, so the register row checks
    // the driver's answer against the hardware's own value. The offset is 4 * 61 = 244.
    const uint32_t card_control = m.machine.Card(0).RegisterWindow().Read32(4 * 61);
    struct Row {
        const char* label;
        Call call;
        int32_t id;
        std::vector<uint8_t> payload;  // the buffer's first bytes; the rest is kUntouched
        // The length handed to the call, independent of the payload's size: the row with 8 passes
        // half of a 16-byte record to provoke the refusal.
        uint32_t length;
        bool no_buffer;
        int32_t result;
        std::vector<uint8_t> expected;  // the buffer's first bytes afterwards; the rest kUntouched
    };
    // Copies the record's raw bytes, so rows can hold payloads and replies of different types in
    // one table.
    auto bytes = [](const auto& record) {
        const auto* p = reinterpret_cast<const uint8_t*>(&record);
        return std::vector<uint8_t>(p, p + sizeof record);
    };
    const CardProperty::ChnExists answered{};  // the driver's 16 reply bytes: Answer 0, the rest not written
    // The reply repeats the request's fields with Value filled in, so the expectation is the
    // request with that one field replaced.
    CardProperty::RegAccess read_back = ready_register;
    read_back.Value = card_control;
    // clang-format off
    const Row rows[] = {
        {"read on channel 1", Call::Get, pid_ProductInfo, {}, 20, false, pr_Ok, bytes(product)},
        {"read on channel 0 (unlocked)", Call::GetOn0, pid_ProductInfo, {}, 20, false, pr_Ok, bytes(product)},
        {"read into more room than the reply: only the reply's bytes", Call::Get, pid_ProductInfo, {}, 100, false,
         pr_Ok, bytes(product)},
        {"read of length 0: the id alone, 8 bytes of room, nothing copied", Call::Get, pid_ProductInfo, {}, 0, false,
         pr_NotDone, {}},
        {"write on channel 1 copies the reply back", Call::Set, pid_Chn_Exists, bytes(exists), 16, false, pr_Ok,
         bytes(answered)},
        {"write on channel 0 (unlocked) copies the reply back", Call::SetOn0, pid_Chn_Exists, bytes(exists), 16, false,
         pr_Ok, bytes(answered)},
        {"write with too short a payload", Call::Set, pid_Chn_Exists, bytes(exists), 8, false, pr_NotDone,
         bytes(exists)},
        {"request write: the payload goes, nothing comes back", Call::RequestWrite, pid_Chn_Exists, bytes(exists), 16,
         false, pr_Ok, bytes(exists)},
        {"request read with a buffer: the payload goes and the reply comes back", Call::RequestRead, pid_Reg,
         bytes(ready_register), 12, false, pr_Ok, bytes(read_back)},
        {"request read without a buffer", Call::RequestRead, pid_FwUpld_GetState, {}, 0, true, pr_NotDone, {}},
        {"write without a buffer", Call::Write, pid_Codecs_ReInit, {}, 0, true, pr_Ok, {}},
        {"an id the set branch does not hold: a reply of no bytes", Call::Set, pid_ProductInfo, bytes(product), 20,
         false, pr_CallFailed, bytes(product)},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::array<uint8_t, 128> buffer;
        buffer.fill(kUntouched);
        std::copy(row.payload.begin(), row.payload.end(), buffer.begin());
        // Without a buffer the call gets null and the local array stays as filled, so the
        // comparison below holds for these rows too.
        EXPECT_EQ(RunCall(row.call, card, row.id, row.no_buffer ? nullptr : buffer.data(), row.length), row.result);
        // The expectation spans all 128 bytes. In the row with length 100 this also proves that
        // the room between the end of the product record and byte 100 is left alone.
        std::vector<uint8_t> expected(buffer.size(), kUntouched);
        std::copy(row.expected.begin(), row.expected.end(), expected.begin());
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), expected);
    }
}

TEST_F(CardAccess, PropertyReplyWithoutItsResultAndLengthIsTheCallFailure) {
    // The set branch does not serve pid_ProductInfo: the driver completes
    // the request with no reply bytes, and the buffer holds what it held.
    PRODUCT_INFO info;
    // memset fills the whole object, padding included, which the memcmp at the end depends on.
    // Both calls share the one record, so a change by either would show.
    std::memset(&info, kUntouched, sizeof info);
    EXPECT_EQ(SetCardProperty(card, pid_ProductInfo, &info, sizeof info), pr_CallFailed);
    EXPECT_EQ(SetCardPropertyOn(card, pid_ProductInfo, &info, sizeof info, 0), pr_CallFailed);
    PRODUCT_INFO untouched;
    std::memset(&untouched, kUntouched, sizeof untouched);
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
}

// Checks the sizes by arithmetic alone; nothing here is sent to the driver.
TEST_F(CardAccess, RequestsAreBuiltWithinTheirBounds) {
    TCardPropertyRequest request;
    std::vector<uint8_t> payload(300);
    // The cast wraps at 256, so byte 267 holds 11. Neighbouring bytes differ, and a payload copied
    // from a shifted position would fail the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
    // The payload is cut at 268 bytes: 4 for the id plus 268 make 272, although 300 were offered.
    // Twelve bytes fit whole and give 4 + 12 = 16.
    EXPECT_EQ(BuildCardPropertyRequest(pid_Spi_Transfer, payload.data(), 300, request), 272u);
    EXPECT_EQ(request.Id, pid_Spi_Transfer);
    EXPECT_EQ(std::memcmp(request.Payload, payload.data(), 268), 0);
    EXPECT_EQ(BuildCardPropertyRequest(pid_Reg, payload.data(), 12, request), 16u);
    // A null payload counts as no payload whatever the length says, which leaves the 4 bytes of
    // the id.
    EXPECT_EQ(BuildCardPropertyRequest(pid_ProductInfo, nullptr, 20, request), 4u);
    // The room is the caller's length plus 8, up to a ceiling: 0 gives 8, 912 gives 920, and
    // 100000 is held at 14688.
    EXPECT_EQ(CardPropertyOutputRoom(0), 8u);
    EXPECT_EQ(CardPropertyOutputRoom(912), 920u);
    EXPECT_EQ(CardPropertyOutputRoom(100000), 14688u);
    // The codes are written out as numbers, so a changed code or a swapped table entry fails here
    // even if the code using the table changed along with it.
    EXPECT_EQ((std::array<uint32_t, 4>{CardPropertyIoctlTable[0], CardPropertyIoctlTable[1], CardPropertyIoctlTable[2],
                                       CardPropertyIoctlTable[3]}),
              (std::array<uint32_t, 4>{0xC211E062, 0xC211E04A, 0xC211E066, 0xC211E04E}));
}

TEST_F(CardAccess, RegistersGoThroughTheRegisterProperty) {
    uint32_t value = 0;
    EXPECT_EQ(ReadCardRegisterSpace1(card, 4 * 61, value), pr_Ok);
    EXPECT_EQ(value, m.machine.Card(0).RegisterWindow().Read32(4 * 61));
    // Word-clock termination: the register's shadow takes the value.
    EXPECT_EQ(WriteCardRegister(card, 4 * 30, 0x80000000u), pr_Ok);
    EXPECT_EQ(ReadCardRegister(card, 0, 4 * 30, value), pr_Ok);
    EXPECT_EQ(value, 0x80000000u);
    // Writing 0 after 0x80000000 makes the second read prove itself: a read that left value alone
    // would still show the earlier number.
    EXPECT_EQ(WriteCardRegister(card, 4 * 30, 0), pr_Ok);
    EXPECT_EQ(ReadCardRegister(card, 0, 4 * 30, value), pr_Ok);
    EXPECT_EQ(value, 0u);
    // Not a multiple of 4 in the window.
    EXPECT_EQ(ReadCardRegisterSpace1(card, 4 * 61 + 2, value), pr_NotDone);
}

TEST_F(CardAccess, ConfigurableAndTheRawCalls) {
    EXPECT_EQ(Configurable(card), 1u);
    TCardConfig config{};
    EXPECT_TRUE(DeviceIoControlOut(handle_, IOCTL_CARD_GET_CONFIG, &config, sizeof config));
    // Writes back the record just read, so the call is exercised without altering the card's
    // settings. The read has to come first, or a zeroed configuration would be sent.
    EXPECT_TRUE(DeviceIoControlIn(handle_, IOCTL_CARD_SET_CONFIG, &config, sizeof config));
    // One byte less than the record is refused, here for the write and below for the read.
    EXPECT_FALSE(DeviceIoControlIn(handle_, IOCTL_CARD_SET_CONFIG, &config, sizeof config - 1));
    EXPECT_FALSE(DeviceIoControlOut(handle_, IOCTL_CARD_GET_CONFIG, &config, sizeof config - 1));
}

TEST_F(CardAccess, AnInvalidOrClosedHandleFailsEveryCallWithoutTouchingTheBuffer) {
    // The array copies the handle's value before it is closed, so the third row still holds the
    // old number after handle_ is reset. The reset keeps TearDown from closing it again.
    const HANDLE handles[] = {nullptr, INVALID_HANDLE_VALUE, handle_};
    CloseHandle(handle_);  // the last row: a handle closed meanwhile
    handle_ = INVALID_HANDLE_VALUE;
    for (HANDLE handle : handles) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(handle));
        // The property functions take the handle from the card's handle pair, while the raw calls
        // below get it as an argument, so both must be set to the row's value.
        QcifNtfyOf(card)->hFile = HandleToULong(handle);
        uint32_t word = 0xCCCCCCCC;
        EXPECT_FALSE(DeviceIoControlOut(handle, IOCTL_CARD_CONFIGURABLE, &word, sizeof word));
        EXPECT_FALSE(DeviceIoControlIn(handle, IOCTL_CARD_REFRESH_HARDWARE, &word, sizeof word));
        std::array<uint8_t, 20> buffer;
        buffer.fill(kUntouched);
        EXPECT_EQ(GetCardProperty(card, pid_ProductInfo, buffer.data(), 20), pr_CallFailed);
        EXPECT_EQ(SetCardPropertyOn(card, pid_Chn_Exists, buffer.data(), 16, 0), pr_CallFailed);
        // Checked after both property calls: all 20 bytes must still be the filler, so neither a
        // failed read nor a failed write copied anything back.
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kUntouched), 20);
        try {
            // Configurable has no failure code to return and raises instead. The line after it is
            // reached only if it did not, and ADD_FAILURE lets the remaining handles still be
            // tried.
            Configurable(card);
            ADD_FAILURE() << "Configurable did not raise";
        } catch (const Exception& error) {
            EXPECT_EQ(error.Message, "qbdrvifc_Configurable: Kernel Driver Communication FAILED.");
        }
    }
    // Must follow the loop, which writes the handle through this field. A zero here has to be
    // reported as a failed call, not followed as an address.
    card->Ntfy = 0;  // no handle pair at all
    uint32_t word = 0;
    EXPECT_EQ(GetCardProperty(card, pid_FwUpld_GetState, &word, sizeof word), pr_CallFailed);
}

TEST_F(CardAccess, TheUploadPollGetsThroughWhileTheDriverMutexIsHeld) {
    // Only this flag is read while the thread is running, so only it is atomic; result and state
    // are read after join, which orders the thread's writes before them.
    std::atomic<bool> polled = false;
    CardProperty::FwUpldState state{};
    int32_t result = 0;
    LockDriverMutex(0);
    std::thread upload([&] {  // the panel's upload thread, with the card record the GUI uses
        // The handle was opened in the panel process, so the new thread enters that process itself
        // before using it.
        sim::ProcessScope scope(process_);
        result = GetCardPropertyOn(card, pid_FwUpld_GetState, &state, sizeof state, 0);
        polled = true;
    });
    // EXPECT rather than ASSERT matters: returning here on a timeout would skip the release and
    // the join, and destroying a thread that was not joined terminates the program.
    EXPECT_TRUE(test::Eventually([&] { return polled.load(); }, std::chrono::seconds(60)));
    // The mutex is released before the join. If the poll did wait for it, joining first would hang
    // the test instead of reporting the timeout.
    LockDriverMutex(1);
    upload.join();
    EXPECT_EQ(result, pr_Ok);
    EXPECT_EQ(state.State, 1u);  // idle
}

TEST(CardAccessTexts, CoreInterfaceResults) {
    // Codes 0 to 4 have texts; 5, the first beyond them, and the largest 32-bit value must give an
    // empty text.
    const std::pair<uint32_t, const char*> rows[] = {
        {0, "Success"},
        {1, "Common Error #1"},
        {2, "Invalid Version"},
        {3, "Invalid Paramter"},
        {4, "Callback already registered"},
        {5, ""},
        {0xFFFFFFFF, ""},
    };
    for (const auto& [code, text] : rows) {
        SCOPED_TRACE(code);
        EXPECT_EQ(QcifResultText(code), text);
    }
}

TEST(CardAccessTexts, DriverInitErrorBoxes) {
    // The quoted name is the one passed to ShowDriverInitError below. Texts are compared exactly,
    // so the double spaces and the blank before the line break count.
    const std::string prefix = "The hardware of  \"K4 one\"  could not be initialized. \r\n";
    const std::string no_audio = "No audio functions available at this device.";
    const std::string init = "The Nixora K4 driver could not be initialized. \r\n";
    const char* error = "Nixora K4 Error";
    const char* init_error = "Nixora K4 initialization error";
    struct Row {
        int32_t code;
        // An empty text also sets the expected return value, false, as the loop derives it from
        // this field. Codes 1, 0 and -38 are such rows.
        std::string text;  // empty: no box
        std::string caption;
    };
    // clang-format off
    const Row rows[] = {
        {1, "", ""},
        {0, "", ""},
        {-38, "", ""},
        {-1, init + "Not enough memory available.\r\n" + no_audio, error},
        {-2, prefix + "Error while reading the RBT file.", error},
        {-3, prefix + "The matching .RBT file could not be found in the system directory of Windows.\r\n" + no_audio,
         error},
        {-4, prefix + init + "No more timer resources available by Windows system.\r\n" + no_audio, error},
        {-6,
         "The settings of the Nixora K4 driver can not be modified at this time.\r\nPlease close all applications "
         "which use the Nixora K4.",
         error},
        {-7, init + "Error while reading the system registry.\r\n" + no_audio, error},
        {-8, init + "Sorry, internal pointer error.\r\n" + no_audio, error},
        {-17, init + "The module nixorak4.SYS not loaded.\r\n" + no_audio, init_error},
        {-18, init + "Could not open Kernel Driver Device.\r\n" + no_audio, init_error},
        {-19, init + "Could not open Kernel Audio Devices.\r\n" + no_audio, init_error},
        {-20, "Error while creating a kernel event object.\r\n" + no_audio, init_error},
        {-21, prefix + "The play counters of theNixora K4 could not be reseted. \r\n" + no_audio, init_error},
        {-22, prefix + "The play counters of theNixora K4 does not run. \r\n" + no_audio, init_error},
        {-23, prefix + "The record counters of theNixora K4 could not be reseted. \r\n" + no_audio, init_error},
        {-24, prefix + "The record counters of theNixora K4 does not run. \r\n" + no_audio, init_error},
        {-25, prefix + "IRQ could not be occupied.\r\n" + no_audio, init_error},
        {-26, prefix + "Hardware interrupt request lost on the way to the driver.\r\n" + no_audio, init_error},
        {-27, init + "Wrong version of the module nixorak4.SYS\r\n" + no_audio, init_error},
        {-28, prefix + "DirectSound modul could not be initialized.\r\n" + no_audio, init_error},
        {-29, prefix + "Midi modul could not be initialized.\r\n" + no_audio, init_error},
        {-30, prefix + "Fpga could not be initialized.\r\n" + no_audio, init_error},
        {-31, prefix + "Card memory check failed.\r\n" + no_audio, init_error},
        {-33, prefix + "The Card is not active.\r\n" + no_audio, init_error},
        {-34, prefix + "The GSIF module could not be started.\r\n" + no_audio, init_error},
        {-35, prefix + "PCI Bus Errors detected.\r\n" + no_audio, init_error},
        {-36, prefix + "DMA Transfer Errors detected.\r\n" + no_audio, init_error},
        {-37, prefix + "DMA Engine not ready.\r\n" + no_audio, init_error},
        {-39, prefix + "Error during WDM Audio Initialization.\r\n" + no_audio, init_error},
        {-5, "Undefined ErrId", "Internal Error"},
        {-9, "Undefined ErrId", "Internal Error"},
        {-16, "Undefined ErrId", "Internal Error"},
        {-32, "Undefined ErrId", "Internal Error"},
        {-40, "Undefined ErrId", "Internal Error"},
        {2, "Undefined ErrId", "Internal Error"},
    };
    // clang-format on
    PEPROCESS process = sim::CreateProcess("nixorak4m.exe");
    {
        // The inner block makes the thread leave the process before EndProcess is called on it.
        sim::ProcessScope scope(process);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.code);
            // Scripted anew for each row with the answer a box would need; the count below relies
            // on the record holding this row's boxes alone.
            sim::ScriptMessageBoxes({IDOK});
            EXPECT_EQ(ShowDriverInitError("K4 one", row.code), !row.text.empty());
            const std::vector<sim::MessageBoxShown> shown = sim::MessageBoxesShown();
            if (row.text.empty()) {
                EXPECT_TRUE(shown.empty());
                continue;
            }
            // Guards the indexing of shown[0] in the checks that follow.
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].text, row.text);
            EXPECT_EQ(shown[0].caption, row.caption);
            // The whole type is compared, so an added button or a different icon fails as well as
            // a missing flag.
            EXPECT_EQ(shown[0].type, uint32_t(MB_OK | MB_ICONERROR | MB_SETFOREGROUND));
        }
        // Clears the script, so that no prepared answer is left for a later test.
        sim::ScriptMessageBoxes({});
    }
    sim::EndProcess(process);
}

}  // namespace
