// The ASIO device's requests on a machine with one card: the statuses the
// handlers' errors leave as, the checks every function shares (in their
// order), client ids bound to their handle, and the guarded region of
// requests from user mode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/files.h"
#include "control/pool.h"
#include "control/process.h"
#include "machine_fixture.h"
#include "nt/asio/asio.h"

namespace {

using test::DriverMachine;

// All tests open this one name. Clients are told apart by the file object and process behind the
// open, so several opens of it are independent of each other.
constexpr char16_t kAsioDevice[] = u"\\Device\\nixorak4Asio000";

// A function's shape as the sender sees it: minimum input and output, and
// whether it names a client and needs its device context.
struct Shape {
    // The full function number as it goes into a control code, from 0x800 up to 0x81C in the
    // table. Switch() takes the base off before it calls the handler.
    ULONG function;
    ULONG input;   // 0: none
    // Can be set while nothing is required: the case builder adds a short-output case only above
    // 0, since 0 minus 1 would wrap to a huge length.
    ULONG output;  // minimum when required
    bool output_required;
    // The request starts with a client id, which the tests copy over its first bytes. 0x800 and
    // 0x817 are the two rows without one.
    bool handle;
    bool context;
};
// The minimums are exact limits: the tests send one byte less and expect 195. For 0x803, 52 is the
// 48-byte header plus room for one 4-byte id, so even a request with a count of 0 must be 52 bytes
// long.
constexpr Shape kShapes[] = {
    {0x800, 0, 8, true, false, false},   {0x801, 8, 0, false, true, false},  {0x802, 12, 8, true, true, false},
    {0x803, 52, 0, false, true, false},  {0x804, 8, 0, false, true, true},   {0x805, 8, 8, true, true, false},
    {0x806, 8, 16, true, true, true},    {0x807, 8, 8, true, true, true},    {0x808, 12, 4, true, true, true},
    {0x809, 8, 4, true, true, true},     {0x80A, 12, 0, false, true, true},  {0x80B, 12, 48, true, true, true},
    {0x80C, 12, 8, true, true, true},    {0x80D, 8, 16, true, true, true},   {0x80E, 8, 56, true, true, true},
    {0x80F, 16, 24, true, true, true},   {0x810, 8, 0, false, true, true},   {0x811, 8, 0, false, true, true},
    {0x812, 8, 0, false, true, true},    {0x813, 16, 0, false, true, true},  {0x814, 8, 4, true, true, false},
    {0x815, 12, 68, true, true, false},  {0x816, 12, 0, false, true, false}, {0x817, 0, 20, true, false, false},
    {0x818, 8, 0, false, true, true},    {0x819, 52, 0, false, true, true},  {0x81A, 8, 0, false, true, true},
    {0x81B, 8, 4100, true, true, false}, {0x81C, 16, 0, false, true, true},
};

// Gives each test a started machine and tracks the handles it opens. Tests reach the device in two
// ways: Ioctl() sends a whole request and sees an NTSTATUS, while Switch() calls the handler table
// directly and sees the Windows error before it is translated.
class AsioDispatch : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_.loaded, STATUS_SUCCESS);
        ASSERT_EQ(m_.PlugAndStart(), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Clients a test leaves open are not closed one by one. The last close of a handle ends
        // its clients, so after this loop the global list must be empty.
        for (PFILE_OBJECT file : files_) sim::CloseDeviceFile(file);
        EXPECT_EQ(g_AsioClientList, nullptr) << "the client list goes with its last client";
    }

    // Returns null after recording a failure, so callers assert on the result before using it.
    // Only real handles enter files_, which keeps TearDown from closing null.
    PFILE_OBJECT Open() {
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(sim::OpenDeviceFile(kAsioDevice, &file), STATUS_SUCCESS);
        if (file) files_.push_back(file);
        return file;
    }
    void Close(PFILE_OBJECT file) {
        // The handle leaves the list before it is closed, or TearDown would close it a second
        // time.
        std::erase(files_, file);
        EXPECT_EQ(sim::CloseDeviceFile(file), STATUS_SUCCESS);
    }

    static NTSTATUS Ioctl(PFILE_OBJECT file, ULONG function, const void* in, ULONG in_bytes, void* out, ULONG out_bytes,
                          ULONG_PTR* information = nullptr) {
        // The access bits follow from the buffers given: 2 (write) with an input, 1 (read) with
        // only an output, 0 with neither. Opening a client therefore goes out with 1 and closing
        // one with 2.
        const ULONG access = in ? 2 : out ? 1 : 0;
        return sim::DeviceIoControlFile(file, AsioIoctl(function, access), in, in_bytes, out, out_bytes, information);
    }
    // Clears the id first, so a refused open leaves 0 in it and not a stale value. On success the
    // byte count reported must be exactly the size of the id.
    static NTSTATUS OpenClient(PFILE_OBJECT file, AsioClientHandle* handle) {
        ULONG_PTR information = 0;
        *handle = 0;
        NTSTATUS status = Ioctl(file, IOCTL_ASIO_OPEN_CLIENT, nullptr, 0, handle, sizeof *handle, &information);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(information, sizeof *handle);
        }
        return status;
    }
    // For tests where the open has to work: a failure is recorded but does not stop the test, and
    // the id returned is then 0.
    static AsioClientHandle Client(PFILE_OBJECT file) {
        AsioClientHandle handle = 0;
        EXPECT_EQ(OpenClient(file, &handle), STATUS_SUCCESS);
        return handle;
    }
    static NTSTATUS CloseClient(PFILE_OBJECT file, AsioClientHandle handle) {
        return Ioctl(file, IOCTL_ASIO_CLOSE_CLIENT, &handle, sizeof handle, nullptr, 0);
    }

    // The raw Windows error of a function, past the dispatch's status table.
    static ULONG Switch(PFILE_OBJECT file, ULONG function, const void* in, ULONG in_bytes, void* out, ULONG out_bytes) {
        AsioCall call{};
        call.File = file;
        call.Input = static_cast<const UCHAR*>(in);
        call.InputLength = in_bytes;
        call.Output = static_cast<UCHAR*>(out);
        call.OutputLength = out_bytes;
        return AsioIoctlSwitch(call, function - AsioFunctionBase);
    }

    DriverMachine m_;
    std::vector<PFILE_OBJECT> files_;
};

TEST(AsioErrorToStatus, SixCodesReachUserModeAsThemselvesAndTheRestFollowTheTable) {
    struct Row {
        ULONG error;
        NTSTATUS status;
    };
    // The six codes carried through become 0xC0070000 plus the code: 85 is 0x55 and gives
    // 0xC0070055, 2404 is 0x964 and gives 0xC0070964. The last six rows have no entry of their own
    // and fall to STATUS_UNSUCCESSFUL, 195 and 0xFFFFFFFF among them.
    const Row rows[] = {
        {0, STATUS_SUCCESS},          {1, NTSTATUS(0xC00000AF)},    {6, NTSTATUS(0xC0000008)},
        {14, NTSTATUS(0xC0000087)},   {21, NTSTATUS(0xC00000A3)},   {24, NTSTATUS(0xC0000004)},
        {32, NTSTATUS(0xC0000043)},   {55, NTSTATUS(0xC00000C0)},   {87, NTSTATUS(0xC000000D)},
        {120, NTSTATUS(0xC0000002)},  {232, NTSTATUS(0xC00000D9)},  {487, NTSTATUS(0xC0000018)},
        {1009, NTSTATUS(0xC000014C)}, {1056, NTSTATUS(0xC000010E)}, {1450, NTSTATUS(0xC000009A)},
        {85, NTSTATUS(0xC0070055)},   {101, NTSTATUS(0xC0070065)},  {106, NTSTATUS(0xC007006A)},
        {1413, NTSTATUS(0xC0070585)}, {1800, NTSTATUS(0xC0070708)}, {2404, NTSTATUS(0xC0070964)},
        {13, STATUS_UNSUCCESSFUL},    {82, STATUS_UNSUCCESSFUL},    {195, STATUS_UNSUCCESSFUL},
        {258, STATUS_UNSUCCESSFUL},   {4002, STATUS_UNSUCCESSFUL},  {0xFFFFFFFF, STATUS_UNSUCCESSFUL},
    };
    for (const Row& row : rows)
        EXPECT_EQ(AsioErrorToStatus(row.error), row.status)
            << "error " << row.error << std::hex << " gave 0x" << ULONG(AsioErrorToStatus(row.error));
}

TEST_F(AsioDispatch, CommonChecksAnswerInTheirOrderForEveryFunction) {
    PFILE_OBJECT file = Open();
    ASSERT_TRUE(file);
    const AsioClientHandle live = Client(file);  // a client without a device context
    // The machine is fresh and live is its only client, so any other value names nobody. The end
    // of the test confirms that for this one.
    const AsioClientHandle bogus = live + 1000;

    struct Case {
        const char* label;
        // Each flag describes what is sent: input and output say whether a pointer is passed at
        // all, bad_handle picks the bogus id, and the short flags take one byte off the minimum.
        bool input, short_input, bad_handle, output, short_output;
        ULONG error;
    };
    // Large enough for the biggest rows of the table, 52 bytes in and 4100 out.
    std::vector<UCHAR> in(64), out(4200);
    for (const Shape& shape : kShapes) {
        std::vector<Case> cases;
        // Each case breaks one check and every later one, so an answer out
        // of order shows.
        if (shape.input) {
            // The pointer is null but the length stays at the full minimum, so 87 can only come
            // from the missing pointer. Taking a byte off instead gives 195 in the next case.
            cases.push_back({"input missing", false, false, true, false, true, 87});
            cases.push_back({"input short", true, true, true, false, true, 195});
        }
        // From here on the input is good. The bogus id must give 6 before the missing output is
        // noticed, which would give 87.
        if (shape.handle) cases.push_back({"no such client", true, false, true, false, true, 6});
        if (shape.output_required) {
            cases.push_back({"output missing", true, false, false, false, true, 87});
            if (shape.output > 0) cases.push_back({"output short", true, false, false, true, true, 195});
        }
        // Everything is right here except that the live client never opened a context. The answer
        // is 6 again, the same code as for an unknown client.
        if (shape.context) cases.push_back({"no device context", true, false, false, true, false, 6});
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << "function 0x" << shape.function << ": " << c.label);
            // Refilled for each case, so a byte written by an earlier one can't hide or fake a
            // write in this one.
            std::fill(out.begin(), out.end(), UCHAR(0xEE));
            const AsioClientHandle named = c.bad_handle ? bogus : live;
            std::memcpy(in.data(), &named, sizeof named);
            const ULONG in_bytes = c.short_input ? shape.input - 1 : shape.input;
            const ULONG out_bytes = c.short_output && shape.output > 0 ? shape.output - 1 : shape.output;
            // A missing output is sent as a null pointer with the full length, so short_output has
            // no effect then. Functions without a minimum output get a real pointer and a length
            // of 0.
            EXPECT_EQ(Switch(file, shape.function, c.input ? in.data() : nullptr, in_bytes,
                             c.output ? out.data() : nullptr, c.output ? out_bytes : shape.output),
                      c.error);
            EXPECT_EQ(out[0], 0xEE) << "a refused request wrote its output";
        }
    }
    // The client is still the only one, untouched by the refusals.
    EXPECT_TRUE(IsAsioClient(live));
    EXPECT_FALSE(IsAsioClient(bogus));
    AsioClient* client = FindAsioClient(PsGetCurrentProcess(), file);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->State, ULONG(ClientOpen));
    EXPECT_EQ(client->Context, nullptr);
}

// The buffer-size list checks its output before the selection it does not
// read; id lists longer than the device records name unknown devices.
TEST_F(AsioDispatch, BufferSizeListChecksOutputFirstAndTooManyIdsAreUnknownDevices) {
    PFILE_OBJECT file = Open();
    ASSERT_TRUE(file);
    const AsioClientHandle live = Client(file);
    std::vector<UCHAR> out(20);
    const UCHAR selection[4] = {};
    struct SizeListCase {
        const char* label;
        const UCHAR* input;
        ULONG input_bytes;
        bool output;
        ULONG output_bytes;
        ULONG error;
    };
    // The third row shows the order: both buffers are wrong, and the short output wins over the
    // missing input. With 20 bytes of room the same missing input is a bad argument. The last row
    // succeeds with four zero bytes as its selection.
    const SizeListCase size_cases[] = {
        {"an input of 0 bytes", selection, 0, true, 20, AsioErrBadArgument},
        {"no input", nullptr, 0, true, 20, AsioErrBadArgument},
        {"no input and a short output", nullptr, 0, true, 19, AsioErrShortBuffer},
        {"an empty input and no output", selection, 0, false, 20, AsioErrBadArgument},
        {"a selection and a short output", selection, 4, true, 19, AsioErrShortBuffer},
        {"a selection and room", selection, 4, true, 20, AsioOk},
    };
    for (const SizeListCase& c : size_cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Switch(file, IOCTL_ASIO_GET_BUFFER_SIZE_LIST, c.input, c.input_bytes, c.output ? out.data() : nullptr,
                         c.output_bytes),
                  c.error);
    }

    // 64 + 64 devices on the card.
    struct IdsCase {
        const char* label;
        ULONG function;
        ULONG count;
        ULONG bytes;
        ULONG error;
    };
    // The card has 128 devices, so 129 ids are too many even though the 564 bytes hold them all.
    // Three ids need 48 + 12 = 60 bytes and get 56. For 0x40000000 ids, 4n is 2^32, which wraps to
    // 0 in 32 bits; the sum would be 48 and seem to fit in 52, so the length check must not wrap.
    const IdsCase id_cases[] = {
        {"open with one id more than the devices", IOCTL_ASIO_OPEN_CONTEXT, 129, 48 + 4 * 129, AsioErrUnknownDevice},
        {"open whose ids lie beyond its buffer", IOCTL_ASIO_OPEN_CONTEXT, 3, 56, AsioErrShortBuffer},
        {"open with a count that wraps 48 + 4n", IOCTL_ASIO_OPEN_CONTEXT, 0x40000000, 52, AsioErrShortBuffer},
        {"claim with one id more than the devices", IOCTL_ASIO_CLAIM_DEVICES, 129, 48 + 4 * 129, AsioErrUnknownDevice},
    };
    bool context_open = false;
    for (const IdsCase& c : id_cases) {
        SCOPED_TRACE(c.label);
        // Claiming needs an open context, and the refused opens before it left none. One is opened
        // here with a count of 0, in the 52 bytes that are the least the function takes.
        if (c.function == IOCTL_ASIO_CLAIM_DEVICES && !context_open) {
            std::vector<UCHAR> open(52);
            AsioOpenContextRequest header{};
            header.Client = live;
            header.NotificationRoutine = 0x1000;
            std::memcpy(open.data(), &header, sizeof header);
            ASSERT_EQ(Switch(file, IOCTL_ASIO_OPEN_CONTEXT, open.data(), ULONG(open.size()), nullptr, 0), AsioOk);
            context_open = true;
        }
        // The buffer is never smaller than 52 bytes so that copying the header stays inside it;
        // the length sent is still c.bytes. The claim is built from the open-context header too,
        // so this relies on both requests having the client and the count in the same places.
        std::vector<UCHAR> request(c.bytes < 52 ? 52 : c.bytes);
        AsioOpenContextRequest header{};
        header.Client = live;
        header.NotificationRoutine = 0x1000;
        header.DeviceCount = c.count;
        std::memcpy(request.data(), &header, sizeof header);
        EXPECT_EQ(Switch(file, c.function, request.data(), c.bytes, nullptr, 0), c.error);
    }
}

TEST_F(AsioDispatch, FunctionCodesOutsideTheTableAreIllegalWhateverTheirTypeAndAccess) {
    PFILE_OBJECT file = Open();
    ASSERT_TRUE(file);
    const AsioClientHandle handle = Client(file);
    struct Row {
        ULONG code;
    };
    // 0x81D is the first number past the table and 0x7FF the last one before it; 0xFFF is the
    // highest a control code can hold. A number below the base must not turn into a valid index
    // when the base is subtracted.
    const Row rows[] = {
        {AsioIoctl(0x81D, 2)},
        {AsioIoctl(0xFFF, 3)},
        {AsioIoctl(0x7FF, 0)},
        {CTL_CODE(0x0022, 0x81D, METHOD_NEITHER, 1)},
        {CTL_CODE(0x0022, 0x900, METHOD_NEITHER, 2)},
    };
    UCHAR out[64] = {};
    for (const Row& row : rows) {
        // Starts at a value the device would not return, so the 0 expected below shows that the
        // count was really written.
        ULONG_PTR information = 99;
        EXPECT_EQ(sim::DeviceIoControlFile(file, row.code, &handle, sizeof handle, out, sizeof out, &information),
                  NTSTATUS(0xC00000AF))
            << std::hex << "code 0x" << row.code;
        EXPECT_EQ(information, 0u);
    }
    // The device looks at the function only: another type and access still
    // reach the function (here: the channel-state table, one byte short).
    std::vector<UCHAR> table(4099);
    EXPECT_EQ(sim::DeviceIoControlFile(file, CTL_CODE(0x0022, 0x81B, METHOD_NEITHER, 0), &handle, sizeof handle,
                                       table.data(), ULONG(table.size()), nullptr),
              STATUS_UNSUCCESSFUL);
    const AsioClientHandle other = handle + 1;
    EXPECT_EQ(Ioctl(file, IOCTL_ASIO_GET_GROUP_COUNT, &other, sizeof other, out, 4), STATUS_INVALID_HANDLE);
}

TEST_F(AsioDispatch, OneClientPerProcessAndHandleWithIdsThatAreNoAddresses) {
    PFILE_OBJECT first = Open();
    PFILE_OBJECT second = Open();
    ASSERT_TRUE(first && second);
    const AsioClientHandle a = Client(first);
    AsioClientHandle again = 0;
    EXPECT_EQ(OpenClient(first, &again), NTSTATUS(0xC0070055)) << "already open, carried through as 85";
    const AsioClientHandle b = Client(second);

    // Another process on the same handle gets a client of its own.
    PEPROCESS host = sim::CreateProcess("host2.exe");
    AsioClientHandle c = 0;
    {
        sim::ProcessScope scope(host);
        EXPECT_EQ(OpenClient(first, &c), STATUS_SUCCESS);
    }
    for (AsioClientHandle id : {a, b, c}) {
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(IsAsioClient(id));
    }
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    AsioClient* client = FindAsioClient(PsGetCurrentProcess(), first);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Handle, a);
    EXPECT_NE(a, AsioClientHandle(reinterpret_cast<ULONG_PTR>(client)));
    // The id goes out to user mode, so it must be neither the client's pointer nor any other
    // kernel address.
    EXPECT_FALSE(sim::IsKernelAddress(reinterpret_cast<const void*>(ULONG_PTR(a))));

    // Closing a client frees the pair for a new one, with a new id.
    EXPECT_EQ(CloseClient(first, a), STATUS_SUCCESS);
    EXPECT_FALSE(IsAsioClient(a));
    EXPECT_EQ(CloseClient(first, a), STATUS_INVALID_HANDLE);
    const AsioClientHandle renewed = Client(first);
    EXPECT_NE(renewed, a);

    // The last close of a handle ends every client on it, the other
    // process's too.
    Close(first);
    EXPECT_FALSE(IsAsioClient(renewed));
    EXPECT_FALSE(IsAsioClient(c));
    EXPECT_TRUE(IsAsioClient(b));
    sim::EndProcess(host);
}

TEST_F(AsioDispatch, HandleOfAnotherFileOrOfAClosedClientIsRefusedByEveryHandleFunction) {
    PFILE_OBJECT mine = Open();
    PFILE_OBJECT theirs = Open();
    ASSERT_TRUE(mine && theirs);
    // Gives the first handle a client of its own, so the foreign id is refused for not matching
    // and not because the handle has no client at all.
    Client(mine);
    const AsioClientHandle foreign = Client(theirs);
    // The handle opened here is the last in files_, which is how it is found again below. It stays
    // open with no client on it.
    const AsioClientHandle closed = Client(Open());
    ASSERT_EQ(CloseClient(files_.back(), closed), STATUS_SUCCESS);
    PFILE_OBJECT closed_file = files_.back();

    struct Row {
        const char* label;
        PFILE_OBJECT file;
        AsioClientHandle handle;
    };
    const Row rows[] = {{"client of another handle", mine, foreign}, {"closed client", closed_file, closed}};
    std::vector<UCHAR> in(64), out(4200);
    for (const Row& row : rows) {
        for (const Shape& shape : kShapes) {
            if (!shape.handle) continue;
            SCOPED_TRACE(testing::Message() << row.label << std::hex << ", function 0x" << shape.function);
            // Only the id is written; the rest of the request stays zero. Both buffers are larger
            // than any minimum in the table, so no length check can answer before the id is looked
            // up.
            std::memcpy(in.data(), &row.handle, sizeof row.handle);
            // Room for n = 0 device ids, and a non-empty output.
            EXPECT_EQ(Switch(row.file, shape.function, in.data(), ULONG(in.size()), out.data(), ULONG(out.size())), 6u);
        }
    }
    EXPECT_TRUE(IsAsioClient(foreign)) << "a refused close left the owner's client alone";
}

TEST_F(AsioDispatch, FailedHandleContextAllocationFailsTheCreate) {
    sim::PoolFaultScope faults;
    sim::PoolFailTag(sim::Tag("UNI "));
    // A value that is neither null nor a real file object, so the null expected below shows that
    // the failed open cleared it.
    PFILE_OBJECT file = reinterpret_cast<PFILE_OBJECT>(1);
    EXPECT_EQ(sim::OpenDeviceFile(kAsioDevice, &file), STATUS_NO_MEMORY);
    EXPECT_EQ(file, nullptr);
    // The injected failure has to be lifted before the second open, which needs the same
    // allocation.
    sim::PoolResetFailures();
    ASSERT_TRUE(Open()) << "the next create succeeds";
}

// A request from user mode whose buffers are kernel memory fails in the
// probe, before any check or handler runs.
TEST_F(AsioDispatch, UserModeBuffersAreProbedBeforeAnythingIsDone) {
    PFILE_OBJECT file = Open();
    ASSERT_TRUE(file);
    const AsioClientHandle handle = Client(file);
    struct Row {
        const char* label;
        ULONG function;
        bool kernel_input, kernel_output;
    };
    const Row rows[] = {
        {"open client into kernel memory", IOCTL_ASIO_OPEN_CLIENT, false, true},
        {"close client from kernel memory", IOCTL_ASIO_CLOSE_CLIENT, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto* kernel = static_cast<AsioClientHandle*>(ExAllocatePoolWithTag(NonPagedPoolNx, 16, sim::Tag("Tst1")));
        ASSERT_TRUE(kernel);
        *kernel = handle;
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io_status{};
        // The request is built by hand because its requestor mode must be changed before it is
        // sent. The I/O manager frees it on completion, so the code doesn't touch irp after
        // IoCallDriver.
        PIRP irp = IoBuildDeviceIoControlRequest(AsioIoctl(row.function, 3), top, row.kernel_input ? kernel : nullptr,
                                                 row.kernel_input ? 8 : 0, row.kernel_output ? kernel : nullptr,
                                                 row.kernel_output ? 8 : 0, FALSE, &done, &io_status);
        ASSERT_TRUE(irp);
        irp->RequestorMode = UserMode;
        // IoBuildDeviceIoControlRequest sets no file object. The device finds clients by their
        // file, so it is filled in here, in the next stack location too, which is the one the
        // called driver will see as its own.
        irp->Tail.Overlay.OriginalFileObject = file;
        IoGetNextIrpStackLocation(irp)->FileObject = file;
        NTSTATUS status = IoCallDriver(top, irp);
        if (status == STATUS_PENDING) {
            // The event and the status block live on this stack frame, so the loop may not go on
            // before the request has completed. Only then does io_status hold the final status.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = io_status.Status;
        }
        // Drops the reference that IoGetAttachedDeviceReference took on the top device.
        ObDereferenceObject(top);
        EXPECT_EQ(status, STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(io_status.Information, 0u);
        EXPECT_TRUE(IsAsioClient(handle)) << "the close did not happen";
        ExFreePoolWithTag(kernel, sim::Tag("Tst1"));
    }
    AsioClient* client = FindAsioClient(PsGetCurrentProcess(), file);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Handle, handle);
    EXPECT_EQ(ListNext(g_AsioClientList, client), nullptr) << "no second client was opened";
}

}  // namespace
