// The Windows error a user-mode caller sees for a request's status: the
// standard pairings, Windows errors carried in facility-7 statuses, and the
// answer for a status without a pairing.
#include <gtest/gtest.h>

#include "w32_fixture.h"
#include "winternl.h"

namespace w32test {
namespace {

struct Row {
    ULONG status;
    DWORD error;
};

// clang-format off
const Row kRows[] = {
    {0x00000000, 0},    {0xC00000AF, 1},    {0xC0000008, 6},    {0xC0000087, 14},   {0xC00000A3, 21},
    {0xC0000004, 24},   {0xC0000043, 32},   {0xC00000C0, 55},   {0xC000000D, 87},   {0xC0000108, 2404},
    {0xC0000002, 120},  {0xC00000D9, 232},  {0xC0000018, 487},  {0xC000014C, 1009}, {0xC000010E, 1056},
    {0xC000009A, 1450}, {0xC0000001, 31},   {0xC0000120, 995},  {0xC0000023, 122},  {0xC0000010, 1},
    {0xC0000184, 5023}, {0xC0000005, 998},  {0x80000005, 234},
    // Windows errors carried through a status of facility 7.
    {0xC007006A, 106},  {0xC0070055, 85},   {0xC0070065, 101},  {0xC0070964, 2404}, {0xC0070585, 1413},
    {0xC0070708, 1800},
    // No pairing: a warning or a customer status of facility 7 is not a carried error.
    {0xC0001234, 317},  {0x8007006A, 317},  {0xE007006A, 317},
};
// clang-format on

TEST(StatusToError, TheTableAndTheFacilityRule) {
    for (const auto& row : kRows) {
        SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << row.status);
        EXPECT_EQ(RtlNtStatusToDosError(NTSTATUS(row.status)), row.error);
    }
    EXPECT_EQ(RtlNtStatusToDosError(STATUS_PENDING), ULONG(ERROR_IO_PENDING));
}

// What a driver completes a device control with is what GetLastError says;
// a warning still hands back its bytes.
TEST_F(UserProcess, DeviceIoControlReportsTheErrorOfTheDriversStatus) {
    HANDLE handle = Open(u"\\\\.\\W32Neither");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    for (const auto& row : kRows) {
        SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << row.status);
        ULONG in = row.status;
        UCHAR out[4] = {};
        DWORD bytes = 0;
        SetLastError(12345);
        const BOOL ok = DeviceIoControl(handle, kCompleteWith, &in, sizeof in, out, sizeof out, &bytes, nullptr);
        EXPECT_EQ(ok, NT_SUCCESS(NTSTATUS(row.status)));
        EXPECT_EQ(GetLastError(), ok ? 12345u : row.error) << "success leaves the last error alone";
        const bool error = (row.status >> 30) == 3;
        EXPECT_EQ(bytes, error ? 0u : 4u);
        EXPECT_EQ(out[0], error ? 0 : 0xC3) << "output comes back unless the status is an error";
    }
    EXPECT_TRUE(CloseHandle(handle));
}

}  // namespace
}  // namespace w32test
