// The registry of the kernel stand-in: keys and values through the Zw
// routines, the Rtl helpers, the export text and its atomic file, and the
// device-interface keys.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/bugcheck.h"
#include "control/registry.h"
#include "nt/interface_key.h"
#include "wdm.h"

namespace {

// The native path of the key that the sim control functions address as HKLM\SOFTWARE. A reset
// registry does not have it: the first Create of it reports REG_CREATED_NEW_KEY. Tests that work
// below it therefore create it first.
constexpr const char16_t* kSoftware = u"\\Registry\\Machine\\SOFTWARE";

// Length leaves out the terminator and MaximumLength includes it, both in bytes: "Rate" gives 8
// and 10. The result only borrows the text, so the text must outlive it. Both fields are USHORT,
// so a text of more than 32766 characters would wrap the sizes.
UNICODE_STRING Counted(const char16_t* text) {
    size_t n = std::char_traits<char16_t>::length(text);
    return UNICODE_STRING{USHORT(n * 2), USHORT(n * 2 + 2), const_cast<PWSTR>(text)};
}

// Size counts bytes, not characters. A UTF-16 literal needs two per character plus two for the
// terminator if that belongs to the value, so u"A" with its end is 4.
std::vector<uint8_t> Bytes(const void* data, size_t size) {
    auto p = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(p, p + size);
}

// Comparing these texts instead of the raw statuses makes a failed check print 0xC0000034 and the
// like, where a signed NTSTATUS would show as a negative decimal. Ten characters and the
// terminator fit the buffer.
std::string Hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(status));
    return text;
}

// An open key handle, closed with the scope.
struct Key {
    // Null means there is nothing to close, so a Key that was never opened does nothing when it
    // goes out of scope.
    HANDLE handle = nullptr;
    Key() = default;
    // A copy would be a second owner and close the same handle twice.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (handle) ZwClose(handle);
    }
    // Lets &key stand where the routines want a HANDLE* to fill. It does not close a handle
    // already held: opening into a Key twice loses the first handle, so a Key is reused only after
    // a failed call. The address of the Key itself needs std::addressof.
    HANDLE* operator&() { return &handle; }
    // Lends the handle to a call that takes a HANDLE; the Key still owns it.
    operator HANDLE() const { return handle; }
};

// With a null root the path must be absolute, otherwise it is relative to the root handle. The
// attributes point to the local name, which is enough because they are used only during the call.
// Names match without regard to case, and the status is returned unchecked so that tests can
// expect failures.
NTSTATUS Create(HANDLE* out, const char16_t* path, HANDLE root = nullptr, ACCESS_MASK access = KEY_ALL_ACCESS,
                ULONG options = REG_OPTION_NON_VOLATILE, ULONG* disposition = nullptr) {
    UNICODE_STRING name = Counted(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwCreateKey(out, access, &attributes, 0, nullptr, options, disposition);
}

// The same lookup as Create, but a missing key stays missing and gives
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS Open(HANDLE* out, const char16_t* path, HANDLE root = nullptr, ACCESS_MASK access = KEY_ALL_ACCESS) {
    UNICODE_STRING name = Counted(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwOpenKey(out, access, &attributes);
}

// Type and size go through unchecked, so a test can store data that does not suit its type. The
// cast is there because ZwSetValueKey takes a pointer to non-const data.
NTSTATUS SetValue(HANDLE key, const char16_t* name, ULONG type, const void* data, ULONG size) {
    UNICODE_STRING value_name = Counted(name);
    return ZwSetValueKey(key, &value_name, 0, type, const_cast<void*>(data), size);
}

// The parameter is a local copy, so its address is valid for the whole call. The four bytes are
// stored low byte first, as QueryPartial shows them.
NTSTATUS SetDword(HANDLE key, const char16_t* name, ULONG data) { return SetValue(key, name, REG_DWORD, &data, 4); }

// The partial information of a value: status, type and data.
struct Partial {
    // When this is a failure, type stays 0 and data stays empty, so check it before reading an
    // empty data as an empty value.
    NTSTATUS status;
    ULONG type = 0;
    std::vector<uint8_t> data;
};
// Reads a value in one call with a fixed buffer. The fixed part takes 12 of the 512 bytes, which
// leaves 500 for data. A longer value gives STATUS_BUFFER_OVERFLOW, which NT_SUCCESS does not
// accept, and then no data is returned.
Partial QueryPartial(HANDLE key, const char16_t* name) {
    UNICODE_STRING value_name = Counted(name);
    // The buffer is read through a structure pointer below, so it needs the alignment of that
    // structure.
    alignas(8) uint8_t buffer[512];
    ULONG result = 0;
    Partial out{ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer, sizeof buffer, &result), 0, {}};
    if (NT_SUCCESS(out.status)) {
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
        out.type = info->Type;
        out.data = Bytes(info->Data, info->DataLength);
    }
    return out;
}

// Takes bytes because NameLength and Length count bytes: 18 bytes become 9 characters. The names
// need not be terminated, so the length alone decides where the text ends.
std::u16string Wide(const WCHAR* text, size_t bytes) { return std::u16string(text, bytes / 2); }

// The registry is shared by the whole test process, so it is emptied before and after each test
// and no test sees the keys of another. The names below are aliases of this one class; they only
// sort the tests into suites.
class RegistryFixture : public ::testing::Test {
protected:
    void SetUp() override { sim::RegReset(); }
    void TearDown() override { sim::RegReset(); }
};
using RegistryKeys = RegistryFixture;
using RegistryValues = RegistryFixture;
using RegistryRtl = RegistryFixture;
using DeviceInterfaceKey = RegistryFixture;

// ---------------------------------------------------------------- keys

TEST_F(RegistryKeys, CreateOpensExistingAndNamesKeepTheirCase) {
    Key software, again, nixora, reopened;
    ULONG disposition = 0;
    ASSERT_EQ(Create(&software, kSoftware, nullptr, KEY_ALL_ACCESS, 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    // The same path in another case has to find the existing key, which the disposition proves;
    // the status alone is the same for a new key.
    ASSERT_EQ(Create(&again, u"\\REGISTRY\\machine\\software", nullptr, KEY_ALL_ACCESS, 0, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    ASSERT_EQ(Create(&nixora, u"Nixora", software), STATUS_SUCCESS);  // relative to a handle
    ASSERT_EQ(Open(&reopened, u"\\registry\\MACHINE\\Software\\NIXORA"), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(nixora, u"Rate", 48000), STATUS_SUCCESS);
    // 48000 is 0xBB80, stored low byte first as 80 BB 00 00. It was written through one handle as
    // "Rate" and is read through the other as "RATE".
    EXPECT_EQ(QueryPartial(reopened, u"RATE").data, Bytes("\x80\xbb\0\0", 4)) << "one key behind both handles";
    // The key was reopened as NIXORA and still lists as it was first written.
    EXPECT_EQ(sim::RegSubkeyNames("HKLM\\SOFTWARE"), std::vector<std::string>{"Nixora"});
    EXPECT_EQ(sim::RegValueNames("hklm\\software\\nixora"), std::vector<std::string>{"Rate"});
}

// Each row makes one Create or Open and compares the status. SOFTWARE must exist first, because
// the relative rows use its handle as root. The key "A" must stay missing, since several rows
// depend on that.
TEST_F(RegistryKeys, PathStatuses) {
    Key software;
    ASSERT_EQ(Create(&software, kSoftware), STATUS_SUCCESS);
    // 255 characters is the longest accepted name of a single key, so the two lengths test both
    // sides of the limit.
    const std::u16string long_name(256, u'k');
    const std::u16string longest_name(255, u'k');
    struct Row {
        const char* label;
        const char16_t* path;
        // Passes the SOFTWARE handle as root, which also lets a row give an absolute path together
        // with a root.
        bool relative;
        bool create;
        NTSTATUS expected;
    } rows[] = {
        {"create with a missing parent", u"\\Registry\\Machine\\SOFTWARE\\A\\B", false, true,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"relative create, missing parent", u"A\\B", true, true, STATUS_OBJECT_NAME_NOT_FOUND},
        {"open a missing key", u"\\Registry\\Machine\\SOFTWARE\\A", false, false, STATUS_OBJECT_NAME_NOT_FOUND},
        {"doubled backslash", u"\\Registry\\Machine\\\\SOFTWARE", false, false, STATUS_OBJECT_NAME_INVALID},
        {"trailing backslash", u"\\Registry\\Machine\\SOFTWARE\\", false, true, STATUS_OBJECT_NAME_INVALID},
        {"absolute name under a root handle", u"\\Registry\\Machine", true, false, STATUS_OBJECT_NAME_INVALID},
        {"not absolute without a root", u"Registry\\Machine", false, false, STATUS_OBJECT_NAME_INVALID},
        {"outside the registry", u"\\Device\\Nixora", false, true, STATUS_OBJECT_PATH_NOT_FOUND},
        {"name of 256 characters", long_name.c_str(), true, true, STATUS_OBJECT_NAME_INVALID},
        {"name of 255 characters", longest_name.c_str(), true, true, STATUS_SUCCESS},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A new Key for each row, so the handle of the row that succeeds is closed before the next
        // use.
        Key key;
        HANDLE root = row.relative ? HANDLE(software) : nullptr;
        NTSTATUS status = row.create ? Create(&key, row.path, root) : Open(&key, row.path, root);
        EXPECT_EQ(Hex(status), Hex(row.expected));
    }
    // Also shows that a failed create leaves nothing half done: "A\B" must not leave an "A"
    // behind.
    EXPECT_EQ(sim::RegSubkeyNames("HKLM\\SOFTWARE").size(), 1u) << "only the 255-character key was created";
}

// Follows one volatile key: a stored child below it is refused, a volatile child is accepted. The
// child Key can be used twice because its first create fails and so leaves no handle to lose.
TEST_F(RegistryKeys, NonVolatileKeyCannotLiveUnderAVolatileOne) {
    Key software, runtime, child, plain;
    ASSERT_EQ(Create(&software, kSoftware), STATUS_SUCCESS);
    ASSERT_EQ(Create(&runtime, u"Runtime", software, KEY_ALL_ACCESS, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    EXPECT_EQ(Create(&child, u"Stored", runtime), STATUS_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(Create(&child, u"Scratch", runtime, KEY_ALL_ACCESS, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    // Opening an existing key keeps what it is, whatever the options say.
    ASSERT_EQ(Create(&plain, kSoftware, nullptr, KEY_ALL_ACCESS, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    // SOFTWARE was created as non-volatile, and the later create with REG_OPTION_VOLATILE only
    // opened it.
    EXPECT_FALSE(sim::RegKeyIsVolatile("HKLM\\SOFTWARE"));
    EXPECT_TRUE(sim::RegKeyIsVolatile("HKLM\\SOFTWARE\\Runtime\\Scratch"));
    // The control function creates a non-volatile key unless told otherwise, so it meets the same
    // rule; it throws where ZwCreateKey returns a status.
    EXPECT_THROW(sim::RegCreateKey("HKLM\\SOFTWARE\\Runtime\\Stored"), std::runtime_error);
}

// Opens the same key through two handles and deletes it through one. Both handles must then answer
// STATUS_KEY_DELETED, also after a new key has the right to take the name.
TEST_F(RegistryKeys, DeletedKeyRefusesItsOpenHandles) {
    Key software, card, second, child;
    ASSERT_EQ(Create(&software, kSoftware), STATUS_SUCCESS);
    ASSERT_EQ(Create(&card, u"Card", software), STATUS_SUCCESS);
    ASSERT_EQ(Open(&second, u"Card", software), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(card, u"Old", 1), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(software), STATUS_CANNOT_DELETE) << "a key with subkeys stays";

    ASSERT_EQ(ZwDeleteKey(card), STATUS_SUCCESS);
    EXPECT_FALSE(sim::RegKeyExists("HKLM\\SOFTWARE\\Card"));
    ULONG result = 0;
    uint8_t buffer[64];
    UNICODE_STRING old_name = Counted(u"Old");
    // The calls run while this table is being built, from top to bottom; the loop below only
    // compares the stored statuses. They must come after the delete above and before the name is
    // created again.
    struct Row {
        const char* label;
        NTSTATUS status;
    } rows[] = {
        {"set value", SetDword(second, u"New", 2)},
        {"query value", ZwQueryValueKey(second, &old_name, KeyValuePartialInformation, buffer, sizeof buffer, &result)},
        {"enumerate values", ZwEnumerateValueKey(second, 0, KeyValueBasicInformation, buffer, sizeof buffer, &result)},
        {"enumerate keys", ZwEnumerateKey(second, 0, KeyBasicInformation, buffer, sizeof buffer, &result)},
        {"create below", Create(&child, u"Child", second)},
        {"flush", ZwFlushKey(card)},
        {"delete again", ZwDeleteKey(card)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(Hex(row.status), Hex(STATUS_KEY_DELETED));
    }
    // The SOFTWARE handle is still good, so the name can be created again. The old value "Old"
    // must not come back with it.
    Key fresh;
    ASSERT_EQ(Create(&fresh, u"Card", software), STATUS_SUCCESS);
    EXPECT_TRUE(sim::RegValueNames("HKLM\\SOFTWARE\\Card").empty()) << "a new key, not the deleted one";

    Key machine;
    ASSERT_EQ(Open(&machine, u"\\Registry\\Machine"), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(machine), STATUS_CANNOT_DELETE) << "a hive root";
}

// Opens a key with one access mask per row and tries five operations on it. Each must work if the
// mask grants it and give STATUS_ACCESS_DENIED if not. The access is fixed when the handle is
// opened, so a second handle with full access prepares the key and cleans up.
TEST_F(RegistryKeys, HandleAccessIsChecked) {
    Key software;
    ASSERT_EQ(Create(&software, kSoftware), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(software, u"Rate", 1), STATUS_SUCCESS);
    struct Row {
        const char* label;
        ACCESS_MASK access;
        // What the mask grants. can_set stands for both writing and deleting a value, which need
        // the same right.
        bool can_query, can_set, can_enumerate_keys, can_delete;
    } rows[] = {
        {"KEY_READ", KEY_READ, true, false, true, false},
        {"GENERIC_READ", GENERIC_READ, true, false, true, false},
        {"KEY_SET_VALUE", KEY_SET_VALUE, false, true, false, false},
        {"GENERIC_WRITE", GENERIC_WRITE, false, true, false, false},
        {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, true, true, true, true},
        {"DELETE", DELETE, false, false, false, true},
    };
    // A refusal must be exactly STATUS_ACCESS_DENIED. Accepting any failure would let a missing
    // value or a deleted key pass as a denied one.
    auto expect = [](bool allowed, NTSTATUS status) {
        return allowed ? NT_SUCCESS(status) : status == STATUS_ACCESS_DENIED;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // victim has full access and is independent of the row; key is the handle under test.
        Key victim, key;
        ASSERT_EQ(Create(&victim, u"Victim", software), STATUS_SUCCESS);
        ASSERT_EQ(Open(&key, u"Victim", software, row.access), STATUS_SUCCESS);
        uint8_t buffer[64];
        ULONG result = 0;
        UNICODE_STRING rate = Counted(u"Rate");
        // Written through victim so that the value exists for the query and for the delete, even
        // in rows where the tested handle may not write.
        ASSERT_EQ(SetDword(victim, u"Rate", 7), STATUS_SUCCESS);
        // The order matters: the query and the overwrite come before the value is deleted, and the
        // key is deleted last, because after that the others would give STATUS_KEY_DELETED instead
        // of an access result.
        NTSTATUS query = ZwQueryValueKey(key, &rate, KeyValuePartialInformation, buffer, sizeof buffer, &result);
        NTSTATUS set = SetDword(key, u"Rate", 8);
        NTSTATUS remove_value = ZwDeleteValueKey(key, &rate);
        NTSTATUS enumerate = ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, sizeof buffer, &result);
        NTSTATUS remove = ZwDeleteKey(key);
        EXPECT_TRUE(expect(row.can_query, query)) << Hex(query);
        EXPECT_TRUE(expect(row.can_set, set)) << Hex(set);
        EXPECT_TRUE(expect(row.can_set, remove_value)) << Hex(remove_value);
        // No subkeys: an allowed enumeration finds none.
        EXPECT_EQ(Hex(enumerate), Hex(row.can_enumerate_keys ? STATUS_NO_MORE_ENTRIES : STATUS_ACCESS_DENIED));
        EXPECT_TRUE(expect(row.can_delete, remove)) << Hex(remove);
        // Where the tested handle could not delete the key, victim does, so that the next row
        // starts with a new "Victim" without old values.
        if (!row.can_delete) {
            ASSERT_EQ(ZwDeleteKey(victim), STATUS_SUCCESS);
        }
    }
}

// Checks the two orders in turn: subkeys sorted without regard to case, values in the order first
// written. In between, the first subkey is read with five buffer lengths around the limits.
TEST_F(RegistryKeys, EnumerationOrderAndBufferStatuses) {
    Key software;
    ASSERT_EQ(Create(&software, kSoftware), STATUS_SUCCESS);
    // Created in an order that is neither sorted nor sorted by plain character codes, where
    // "GAMMA" would come before "beta".
    for (const char16_t* name : {u"beta", u"Alpha", u"GAMMA"}) {
        Key child;
        ASSERT_EQ(Create(&child, name, software), STATUS_SUCCESS);
    }
    // Subkeys come out sorted without regard to case, in their own case.
    std::vector<std::u16string> names;
    alignas(8) uint8_t buffer[128];
    ULONG result = 0;
    NTSTATUS status;
    // Walks the index up from 0 until a call does not succeed. The status is kept outside the loop
    // because the check after it must see the normal end and not some other failure.
    for (ULONG i = 0;
         (status = ZwEnumerateKey(software, i, KeyBasicInformation, buffer, sizeof buffer, &result)) == STATUS_SUCCESS;
         ++i) {
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        names.push_back(Wide(info->Name, info->NameLength));
        EXPECT_NE(info->LastWriteTime.QuadPart, 0);
    }
    EXPECT_EQ(Hex(status), Hex(STATUS_NO_MORE_ENTRIES));
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"GAMMA"}));

    // The fixed part ends where Name starts; sizeof would add the first character and padding. The
    // header is 16 bytes, and "Alpha" adds five characters of two bytes, so 26 are needed.
    const ULONG header = offsetof(KEY_BASIC_INFORMATION, Name), needed = header + 10;  // "Alpha"
    // With these sizes the lengths are 0, 15, 16, 25 and 26. The first two are too small for the
    // fixed part, the next two cut the name, and the last one fits.
    for (ULONG length : {0u, header - 1, header, needed - 1, needed}) {
        SCOPED_TRACE("length " + std::to_string(length));
        // The pattern shows afterwards whether the byte just behind the given length was written.
        std::memset(buffer, 0xEE, sizeof buffer);
        status = ZwEnumerateKey(software, 0, KeyBasicInformation, length ? buffer : nullptr, length, &result);
        // The needed size is reported for each length, so a caller can ask with no buffer first
        // and then allocate.
        EXPECT_EQ(result, needed);
        EXPECT_EQ(Hex(status), Hex(length < header   ? STATUS_BUFFER_TOO_SMALL
                                   : length < needed ? STATUS_BUFFER_OVERFLOW
                                                     : STATUS_SUCCESS));
        // NameLength is that of the whole name even when only part of the name fits, so it must
        // not be used to read a cut buffer.
        if (length >= header) {
            EXPECT_EQ(reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer)->NameLength, 10u);
        }
        if (length > 0) {
            EXPECT_EQ(buffer[length], 0xEE) << "wrote past the buffer";
        }
    }

    // Values: in the order first written; rewriting keeps the place.
    for (const char16_t* name : {u"Zulu", u"alpha", u"Mike"}) ASSERT_EQ(SetDword(software, name, 1), STATUS_SUCCESS);
    // Rewriting in another case changes the data but neither the place nor the spelling, so the
    // value still lists as "Zulu".
    ASSERT_EQ(SetDword(software, u"ZULU", 2), STATUS_SUCCESS);
    // Deleting gives up the place: when "Alpha" is written again it goes behind "Mike" and takes
    // the new spelling.
    UNICODE_STRING alpha = Counted(u"ALPHA");
    ASSERT_EQ(ZwDeleteValueKey(software, &alpha), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(software, u"Alpha", 3), STATUS_SUCCESS);
    names.clear();
    for (ULONG i = 0;
         ZwEnumerateValueKey(software, i, KeyValueBasicInformation, buffer, sizeof buffer, &result) == STATUS_SUCCESS;
         ++i) {
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        names.push_back(Wide(info->Name, info->NameLength));
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Zulu", u"Mike", u"Alpha"}));
    EXPECT_EQ(QueryPartial(software, u"zulu").data, Bytes("\2\0\0\0", 4));
}

// ---------------------------------------------------------------- values

TEST_F(RegistryValues, EveryTypeRoundTripsThroughEachInformationClass) {
    Key software;
    ASSERT_EQ(Create(&software, kSoftware), STATUS_SUCCESS);
    // sizeof counts the terminator, so nine characters give 20 bytes. The terminators are part of
    // the stored data, and a query must return them.
    const char16_t sz[] = u"Nixora K4";
    const char16_t multi[] = u"MADI 1\0MADI 2\0";  // the literal adds the second terminator
    const uint64_t qword = 0x0123456789ABCDEFull;
    const uint8_t binary[] = {0, 1, 2, 0xFE, 0xFF};
    // The rows cover the named types, an empty value, the value without a name and a type number
    // that is none of these. Data is given as raw bytes with the terminators counted: "default" is
    // 7 + 1 characters, 16 bytes.
    struct Row {
        const char16_t* name;
        ULONG type;
        std::vector<uint8_t> data;
    } rows[] = {
        {u"Name", REG_SZ, Bytes(sz, sizeof sz)},
        {u"Path", REG_EXPAND_SZ, Bytes(u"%SystemRoot%\\x", 30)},
        {u"Ports", REG_MULTI_SZ, Bytes(multi, sizeof multi)},
        {u"Blob", REG_BINARY, Bytes(binary, sizeof binary)},
        {u"Rate", REG_DWORD, Bytes("\x80\xbb\0\0", 4)},
        {u"Serial", REG_QWORD, Bytes(&qword, 8)},
        {u"Nothing", REG_NONE, {}},
        {u"", REG_SZ, Bytes(u"default", 16)},  // the key's default value
        {u"Odd", 0x12345, Bytes("\x01", 1)},
    };
    // Everything is stored before anything is read, so that a mix-up between values of the same
    // key would show.
    for (const auto& row : rows)
        ASSERT_EQ(SetValue(software, row.name, row.type, row.data.data(), ULONG(row.data.size())), STATUS_SUCCESS);
    for (const auto& row : rows) {
        SCOPED_TRACE("type " + std::to_string(row.type));
        UNICODE_STRING name = Counted(row.name);
        const ULONG name_bytes = ULONG(std::char_traits<char16_t>::length(row.name) * 2);
        alignas(8) uint8_t buffer[256];
        ULONG result = 0;

        Partial partial = QueryPartial(software, row.name);
        EXPECT_EQ(partial.status, STATUS_SUCCESS);
        EXPECT_EQ(partial.type, row.type);
        EXPECT_EQ(partial.data, row.data);

        ASSERT_EQ(ZwQueryValueKey(software, &name, KeyValueFullInformation, buffer, sizeof buffer, &result),
                  STATUS_SUCCESS);
        auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
        EXPECT_EQ(full->Type, row.type);
        EXPECT_EQ(Wide(full->Name, full->NameLength), std::u16string(row.name));
        // Only a lower bound, because the data may start later than the end of the name to be
        // aligned. For "Name" that end is 20 + 8 = 28. The bound also holds for a value without
        // data.
        EXPECT_GE(full->DataOffset, offsetof(KEY_VALUE_FULL_INFORMATION, Name) + name_bytes);
        EXPECT_EQ(Bytes(buffer + full->DataOffset, full->DataLength), row.data);
        // The reported size ends with the last data byte; no padding is counted behind it.
        EXPECT_EQ(result, full->DataOffset + full->DataLength);

        ASSERT_EQ(ZwQueryValueKey(software, &name, KeyValueBasicInformation, buffer, sizeof buffer, &result),
                  STATUS_SUCCESS);
        auto* basic = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        EXPECT_EQ(basic->Type, row.type);
        EXPECT_EQ(Wide(basic->Name, basic->NameLength), std::u16string(row.name));
    }
    UNICODE_STRING missing = Counted(u"Missing");
    ULONG result = 0;
    // The name is looked up before the buffer is judged: with no buffer at all a missing value is
    // still "not found" and not "too small".
    EXPECT_EQ(ZwQueryValueKey(software, &missing, KeyValuePartialInformation, nullptr, 0, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// Reads one value of ten bytes in three information classes with five buffer lengths each. Below
// the fixed part nothing is written, above it as much as fits, and the needed size is reported in
// each case.
TEST_F(RegistryValues, ShortBuffersGetTheFixedPartAndTheNeededSize) {
    Key software;
    ASSERT_EQ(Create(&software, kSoftware), STATUS_SUCCESS);
    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(SetValue(software, u"Levels", REG_BINARY, data, sizeof data), STATUS_SUCCESS);
    UNICODE_STRING name = Counted(u"Levels");  // 12 bytes
    struct Row {
        const char* label;
        KEY_VALUE_INFORMATION_CLASS information_class;
        // The fixed part and the complete size. In the full class the name "Levels" takes bytes 20
        // to 31, so the data starts at 32 and 42 bytes are needed.
        ULONG header, needed;
        size_t tail_offset;  // where the name or data starts, to check what was copied
        const void* tail;
    } rows[] = {
        {"basic", KeyValueBasicInformation, 12, 12 + 12, 12, u"Levels"},
        {"full", KeyValueFullInformation, 20, 32 + 10, 32, data},
        {"partial", KeyValuePartialInformation, 12, 12 + 10, 12, data},
    };
    for (const auto& row : rows) {
        // For the full class these are 0, 19, 20, 39 and 42, which give too small twice, overflow
        // twice and then success.
        for (ULONG length : {0u, row.header - 1, row.header, row.needed - 3, row.needed}) {
            SCOPED_TRACE(std::string(row.label) + ", length " + std::to_string(length));
            alignas(8) uint8_t buffer[64];
            std::memset(buffer, 0xEE, sizeof buffer);
            ULONG result = 0;
            NTSTATUS status =
                ZwQueryValueKey(software, &name, row.information_class, length ? buffer : nullptr, length, &result);
            EXPECT_EQ(result, row.needed);
            EXPECT_EQ(Hex(status), Hex(length < row.header   ? STATUS_BUFFER_TOO_SMALL
                                       : length < row.needed ? STATUS_BUFFER_OVERFLOW
                                                             : STATUS_SUCCESS));
            EXPECT_EQ(buffer[length], 0xEE) << "wrote past the buffer";
            if (length < row.header) {
                EXPECT_EQ(buffer[0], 0xEE) << "nothing is written below the fixed part";
                continue;
            }
            // The type is at offset 4 in all three structures, behind the title index, so one read
            // serves each class. It is complete as soon as the fixed part fits.
            ULONG type;
            std::memcpy(&type, buffer + 4, 4);
            EXPECT_EQ(type, ULONG(REG_BINARY));
            // With the full class and length 39, 7 data bytes are compared; with length 20 the
            // tail has not begun and nothing is. The basic class with length 21 gets 9 bytes of
            // the name, so a cut can fall inside a character.
            size_t copied = length > row.tail_offset ? length - row.tail_offset : 0;
            EXPECT_EQ(Bytes(buffer + row.tail_offset, copied), Bytes(row.tail, copied)) << "the part that fits";
        }
    }
}

// Writes through a handle, the control functions and the Rtl helper must land in one log, in the
// order they happen. An entry is the full path with the long root name and the value's stored
// spelling, so writing "second" logs "Second". A rewrite gets its own entry.
TEST_F(RegistryValues, WriteLogKeepsTheOrderOfWrites) {
    Key software;
    ASSERT_EQ(Create(&software, kSoftware), STATUS_SUCCESS);
    // Started after the key is created. The current user's key appears during logging, and the
    // expected list has no entry for it: only value writes are logged.
    sim::RegStartWriteLog();
    ASSERT_EQ(SetDword(software, u"Second", 2), STATUS_SUCCESS);
    sim::RegSetDword("HKCU\\Software\\Nixora", "Panel", 1);
    ULONG one = 1;
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSoftware, u"First", REG_DWORD, &one, 4), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(software, u"second", 3), STATUS_SUCCESS);
    EXPECT_EQ(sim::RegStopWriteLog(), (std::vector<std::string>{
                                          "HKEY_LOCAL_MACHINE\\SOFTWARE\\Second",
                                          "HKEY_CURRENT_USER\\Software\\Nixora\\Panel",
                                          "HKEY_LOCAL_MACHINE\\SOFTWARE\\First",
                                          "HKEY_LOCAL_MACHINE\\SOFTWARE\\Second",
                                      }));
    // HKEY_CURRENT_USER is the key of kCurrentUserSid below \Registry\User, so the value is found
    // under that path too.
    EXPECT_EQ(
        sim::RegGetDword("\\Registry\\User\\" + std::string(sim::kCurrentUserSid) + "\\Software\\Nixora", "Panel"), 1u);
}

// ---------------------------------------------------------------- Rtl

class RtlQuery : public RegistryFixture {
protected:
    // The base SetUp empties the registry, so it must run before the values are written. Their
    // order here, Rate, Name, Blob, Ports, is the one a query without a value name must report.
    void SetUp() override {
        RegistryFixture::SetUp();
        sim::RegSetDword(kParameters, "Rate", 48000);
        sim::RegSetString(kParameters, "Name", "Nixora K4");
        sim::RegSet(kParameters, "Blob", {REG_BINARY, {1, 2, 3, 4, 5, 6}});
        // The five characters and the literal's own terminator make 12 bytes: the strings "A" and
        // "BC" and the empty string that ends the list.
        sim::RegSet(kParameters, "Ports", {REG_MULTI_SZ, Bytes(u"A\0BC\0", 12)});
    }
    // The same key as kPath, written for the control functions, which take a whole path.
    static constexpr const char* kParameters = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\nixorak4\\Parameters";
    static constexpr const char16_t* kPath = u"nixorak4\\Parameters";  // below RTL_REGISTRY_SERVICES
};

// One query fills six variables, and the form of each variable decides how its data is delivered:
// a plain ULONG, a string with a buffer, a string without one, and two binary buffers whose first
// LONG gives their size and layout.
TEST_F(RtlQuery, DirectEntriesStoreIntoTheCallersVariables) {
    ULONG rate = 0;
    WCHAR name_buffer[32];
    // MaximumLength must be the true size of the buffer, since it is what limits the copy.
    UNICODE_STRING name{0, sizeof name_buffer, name_buffer};
    // A null Buffer asks the routine to allocate one. The caller then owns it and frees it with
    // ExFreePool, as below.
    UNICODE_STRING allocated{0, 0, nullptr};
    LONG blob_only[3] = {-8, 0, 0};          // negative size: the data only
    LONG blob_described[4] = {16, 0, 0, 0};  // positive: length, type, data
    UNICODE_STRING ports{0, 0, nullptr};
    // The empty entry at the end stops the walk through the table; without it the routine would
    // read past the array.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Rate"), &rate, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Name"), &name, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"NAME"), &allocated, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Blob"), blob_only, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Blob"), blob_described, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_NOEXPAND, const_cast<PWSTR>(u"Ports"), &ports,
         REG_NONE, nullptr, 0},
        {},
    };
    ASSERT_EQ(Hex(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, kPath, table, nullptr, nullptr)), Hex(STATUS_SUCCESS));
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(Wide(name.Buffer, name.Length), u"Nixora K4");
    ASSERT_NE(allocated.Buffer, nullptr) << "a null buffer is allocated for the caller";
    EXPECT_EQ(Wide(allocated.Buffer, allocated.Length), u"Nixora K4");
    // Nine characters and the terminator take 20 bytes, while Length counts only the 18 of the
    // text.
    EXPECT_EQ(allocated.MaximumLength, 20u);
    EXPECT_EQ(allocated.Buffer[9], 0) << "terminated";
    ExFreePool(allocated.Buffer);
    EXPECT_EQ(Bytes(blob_only, 6), Bytes("\1\2\3\4\5\6", 6));
    // The 16 that stood here as the buffer size is replaced by the data length. Length and type
    // take 8 bytes, which leaves room for the 6 of data.
    EXPECT_EQ(blob_described[0], 6);
    EXPECT_EQ(blob_described[1], REG_BINARY);
    EXPECT_EQ(Bytes(&blob_described[2], 6), Bytes("\1\2\3\4\5\6", 6));
    // With NOEXPAND the list arrives as one block. Of the 12 stored bytes Length counts 10: "A",
    // zero, "B", "C", zero. Only the last terminator is left out.
    EXPECT_EQ(Wide(ports.Buffer, ports.Length), std::u16string(u"A\0BC\0", 5)) << "inner terminators kept";
    ExFreePool(ports.Buffer);

    // Buffers the data does not fit.
    WCHAR small_buffer[4];
    UNICODE_STRING small{0, sizeof small_buffer, small_buffer};
    LONG small_blob[2] = {-5, 0};
    // Each variable gets a table of its own, because a failure ends the query and would hide the
    // second one. The pointer tells which value name belongs to it.
    for (auto* context : {static_cast<void*>(&small), static_cast<void*>(small_blob)}) {
        RTL_QUERY_REGISTRY_TABLE one[] = {
            {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(context == &small ? u"Name" : u"Blob"), context,
             REG_NONE, nullptr, 0},
            {},
        };
        EXPECT_EQ(Hex(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, kPath, one, nullptr, nullptr)),
                  Hex(STATUS_BUFFER_TOO_SMALL));
    }
}

// Shows which source wins for one ULONG: the stored value, then the default, then nothing. A
// required value that is missing fails even when a default is given, and a value of the wrong type
// fails instead of being replaced by the default.
TEST_F(RtlQuery, RequiredDefaultAndTypeCheck) {
    const ULONG fallback = 44100;
    struct Row {
        const char* label;
        const char16_t* name;
        ULONG flags;
        // For a type check this carries two types: the expected one shifted into the high bits and
        // the default's in the low bits. REG_NONE in the low bits means that there is no default.
        ULONG default_type;
        NTSTATUS expected;
        ULONG result;  // what the ULONG holds after the call (starts at 7)
    } rows[] = {
        {"present", u"Rate", 0, REG_NONE, STATUS_SUCCESS, 48000},
        {"missing, no default", u"Missing", 0, REG_NONE, STATUS_SUCCESS, 7},
        {"missing, default", u"Missing", 0, REG_DWORD, STATUS_SUCCESS, 44100},
        {"present beats the default", u"Rate", 0, REG_DWORD, STATUS_SUCCESS, 48000},
        {"missing, required", u"Missing", RTL_QUERY_REGISTRY_REQUIRED, REG_DWORD, STATUS_OBJECT_NAME_NOT_FOUND, 7},
        {"type check passes", u"Rate", RTL_QUERY_REGISTRY_TYPECHECK, REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT,
         STATUS_SUCCESS, 48000},
        {"type check fails", u"Name", RTL_QUERY_REGISTRY_TYPECHECK, REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT,
         STATUS_OBJECT_TYPE_MISMATCH, 7},
        {"type check, missing, default", u"Missing", RTL_QUERY_REGISTRY_TYPECHECK,
         REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT | REG_DWORD, STATUS_SUCCESS, 44100},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // 7 is neither the stored 48000 nor the default 44100, so finding it afterwards proves
        // that nothing was stored.
        ULONG value = 7;
        // The default's data is passed in each row; the rows with REG_NONE show that without a
        // default type it is ignored.
        RTL_QUERY_REGISTRY_TABLE table[] = {
            {nullptr, RTL_QUERY_REGISTRY_DIRECT | row.flags, const_cast<PWSTR>(row.name), &value, row.default_type,
             const_cast<ULONG*>(&fallback), sizeof fallback},
            {},
        };
        EXPECT_EQ(Hex(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, kPath, table, nullptr, nullptr)),
                  Hex(row.expected));
        EXPECT_EQ(value, row.result);
    }
}

// What one call of a query routine received. Name and data are copies, so they can be checked
// after the query has returned.
struct Call {
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
    void* entry_context;
};

// The query's context is the list to append to. A null name is recorded as "(none)" so that it can
// still be compared. From the 50th call on it returns a failure, which ends a query that would
// otherwise go on without end.
NTSTATUS NTAPI Record(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entry_context) {
    auto* calls = static_cast<std::vector<Call>*>(context);
    calls->push_back({name ? std::u16string(name) : u"(none)", type, Bytes(data, length), entry_context});
    return calls->size() >= 50 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

// Fails with a status that the other queries here do not expect, so seeing it as the result shows
// that it was passed on from the routine.
NTSTATUS NTAPI Refuse(PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) { return STATUS_DEVICE_CONFIGURATION_ERROR; }

// Replaces the direct variables by a routine and checks what it is called with: for plain values,
// lists, defaults, whole keys and subkeys, and what its own failure does.
TEST_F(RtlQuery, QueryRoutinesSeeValuesStringsAndDefaults) {
    std::vector<Call> calls;
    // Only its address matters: it must come back as the entry's context.
    int tag = 0;
    const char16_t fallback[] = u"none";
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {Record, 0, const_cast<PWSTR>(u"Rate"), &tag, REG_NONE, nullptr, 0},
        {Record, 0, const_cast<PWSTR>(u"Ports"), nullptr, REG_NONE, nullptr, 0},  // one call per string
        {Record, RTL_QUERY_REGISTRY_NOEXPAND, const_cast<PWSTR>(u"Ports"), nullptr, REG_NONE, nullptr, 0},
        {Record, 0, const_cast<PWSTR>(u"Missing"), nullptr, REG_SZ, const_cast<char16_t*>(fallback), 0},
        {},
    };
    ASSERT_EQ(Hex(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, kPath, table, &calls, nullptr)), Hex(STATUS_SUCCESS));
    // One call for Rate, two for the strings of Ports, one for Ports as a whole and one for the
    // default of the missing value.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].name, u"Rate");
    EXPECT_EQ(calls[0].type, ULONG(REG_DWORD));
    EXPECT_EQ(calls[0].data, Bytes("\x80\xbb\0\0", 4));
    EXPECT_EQ(calls[0].entry_context, &tag);
    EXPECT_EQ(calls[1].type, ULONG(REG_SZ));
    // Each string of the list is passed with its terminator and as REG_SZ: "A" has 4 bytes, "BC"
    // has 6.
    EXPECT_EQ(calls[1].data, Bytes(u"A", 4));
    EXPECT_EQ(calls[2].data, Bytes(u"BC", 6));
    EXPECT_EQ(calls[3].type, ULONG(REG_MULTI_SZ));
    EXPECT_EQ(calls[3].data, Bytes(u"A\0BC\0", 12));
    EXPECT_EQ(calls[4].name, u"Missing");
    // The table gives the length 0 for the default. The routine measures the string itself: four
    // characters and the terminator make 10 bytes.
    EXPECT_EQ(calls[4].data, Bytes(u"none", 10)) << "default length taken from the string";

    // No name: every value of the key, in the order written; a subkey entry
    // moves the following entries to that subkey.
    sim::RegSetDword(std::string(kParameters) + "\\Sub", "Inner", 5);
    // The list is shared with the first query, so its five calls must go before the names are
    // compared.
    calls.clear();
    RTL_QUERY_REGISTRY_TABLE all[] = {
        {Record, 0, nullptr, nullptr, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Sub"), nullptr, REG_NONE, nullptr, 0},
        {Record, 0, nullptr, nullptr, REG_NONE, nullptr, 0},
        {},
    };
    ASSERT_EQ(Hex(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, kPath, all, &calls, nullptr)), Hex(STATUS_SUCCESS));
    std::vector<std::u16string> names;
    for (const auto& call : calls) names.push_back(call.name);
    // Ports appears twice because its two strings are passed one by one here too. Inner comes
    // last, from the subkey that the second table entry selected.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Rate", u"Name", u"Blob", u"Ports", u"Ports", u"Inner"}));

    RTL_QUERY_REGISTRY_TABLE refused[] = {{Refuse, 0, const_cast<PWSTR>(u"Rate"), nullptr, REG_NONE, nullptr, 0}, {}};
    EXPECT_EQ(Hex(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, kPath, refused, nullptr, nullptr)),
              Hex(STATUS_DEVICE_CONFIGURATION_ERROR))
        << "a routine's failure ends the query";
}

// A missing key is an error that comes before the defaults: the variable keeps its 7. With
// RTL_REGISTRY_OPTIONAL the query succeeds, the value counts as missing and the default 1 is
// stored. The rest finds the same key by two other kinds of path.
TEST_F(RtlQuery, MissingKeyFailsUnlessOptional) {
    ULONG value = 7;
    const ULONG fallback = 1;
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Rate"), &value, REG_DWORD,
         const_cast<ULONG*>(&fallback), 4},
        {},
    };
    EXPECT_EQ(Hex(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"absent", table, nullptr, nullptr)),
              Hex(STATUS_OBJECT_NAME_NOT_FOUND));
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(
        Hex(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"absent", table, nullptr, nullptr)),
        Hex(STATUS_SUCCESS));
    EXPECT_EQ(value, 1u) << "an optional key that is missing reads as empty";
    // The same key by absolute path and through a handle.
    value = 0;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE,
                                     u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\nixorak4\\Parameters",
                                     table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 48000u);
    Key key;
    ASSERT_EQ(Open(&key, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\nixorak4\\Parameters", nullptr,
                   KEY_READ),
              STATUS_SUCCESS);
    // Set back so that the 48000 below must come from this query and not from the one before.
    value = 0;
    // With RTL_REGISTRY_HANDLE the path argument carries a key handle and no text, hence the cast.
    // A handle with KEY_READ is enough.
    EXPECT_EQ(
        RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(HANDLE(key)), table, nullptr, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(value, 48000u);
}

// Runs through the life of one value, with each step relying on the one before: the key is
// missing, is created, takes the value and loses it.
TEST_F(RegistryRtl, CreateCheckWriteAndDeleteValues) {
    PWSTR deep = const_cast<PWSTR>(u"\\Registry\\Machine\\SOFTWARE\\Nixora\\K4\\Mixer");
    ULONG one = 1;
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, deep), STATUS_OBJECT_NAME_NOT_FOUND);
    // Only RtlCreateRegistryKey makes keys. A write to a missing one fails and creates nothing.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, deep, u"Gain", REG_DWORD, &one, 4),
              STATUS_OBJECT_NAME_NOT_FOUND)
        << "writing needs the key";
    // ZwCreateKey refuses a path with a missing parent; this helper creates SOFTWARE, Nixora, K4
    // and Mixer in one call.
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, deep), STATUS_SUCCESS) << "every missing component";
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, deep), STATUS_SUCCESS) << "and again";
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, deep), STATUS_SUCCESS);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, deep, u"Gain", REG_DWORD, &one, 4), STATUS_SUCCESS);
    EXPECT_EQ(sim::RegGetDword("HKLM\\SOFTWARE\\Nixora\\K4\\Mixer", "Gain"), 1u);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, deep, u"Gain"), STATUS_SUCCESS);
    // Deleting is not repeatable without an error, in contrast to creating the key above.
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, deep, u"Gain"), STATUS_OBJECT_NAME_NOT_FOUND);

    // The path is taken below the services key, whose own parents do not exist yet and are created
    // as well.
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"nixorak4\\Parameters")), STATUS_SUCCESS);
    EXPECT_TRUE(sim::RegKeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\nixorak4\\Parameters"));
}

// ---------------------------------------------------------------- file

std::string ReadFile(const std::string& path) {
    // Binary mode keeps each byte, so the result can be compared with the export text exactly. A
    // file that cannot be opened reads as an empty text, not as an error.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The stream closes at the end of the function, so the text is in the file before a load reads it.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// A folder of its own for each test, removed afterwards.
class RegistryFileTest : public RegistryFixture {
protected:
    // mkdtemp replaces the X characters in the array itself, so the folder's name is copied only
    // after the call. If the folder cannot be made, the fatal check stops the test before its body
    // runs.
    void SetUp() override {
        RegistryFixture::SetUp();
        char pattern[] = "/tmp/nxk4-registry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        file_ = folder_ + "/machine.reg";
    }
    // The save hook is process-wide and is cleared first, so that it cannot reach the saves of a
    // later test.
    void TearDown() override {
        sim::RegSetSaveHook(nullptr);
        std::filesystem::remove_all(folder_);
        RegistryFixture::TearDown();
    }
    // file_ lies inside folder_, and so does the save's temporary file_ + ".tmp"; removing the
    // folder takes both away, even when a test fails halfway.
    std::string folder_, file_;
};
using RegistryPersistence = RegistryFileTest;

// Every kind of value the text must carry, including names beyond ASCII.
void FillWithEveryKindOfValue() {
    const std::string key = "HKLM\\SOFTWARE\\Nixora\\K4";
    sim::RegSetDword(key, "Rate", 0xBB80);
    sim::RegSetString(key, "Path", "C:\\Program Files\\\"Nixora\"");
    sim::RegSetString(key, "", "default value");
    // The literal is cut before the "e" because a hex escape takes as many hex digits as follow:
    // in one piece, the last byte would be read as \x9Fe.
    sim::RegSetString(key,
                      "Gr\xC3\xBC\xC3\x9F"
                      "e \xF0\x9F\x8E\xB5",
                      "\xE2\x82\xAC 5");  // "Grüße 🎵" = "€ 5"
    // The bytes of 0x0123456789ABCDEF, low byte first.
    sim::RegSet(key, "Serial", {REG_QWORD, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}});
    sim::RegSet(key, "Ports", {REG_MULTI_SZ, Bytes(u"MADI 1\0MADI 2\0", 30)});
    sim::RegSet(key, "Expand", {REG_EXPAND_SZ, Bytes(u"%SystemRoot%", 26)});
    // At three characters per byte this needs several continued lines. The pattern wraps at 256,
    // byte 37 being 259 - 256 = 3, so a lost or moved byte would show.
    std::vector<uint8_t> long_blob(100);
    for (size_t i = 0; i < long_blob.size(); ++i) long_blob[i] = uint8_t(i * 7);
    sim::RegSet(key, "Firmware", {REG_BINARY, long_blob});
    sim::RegSet(key, "Empty", {REG_BINARY, {}});
    sim::RegSet(key, "None", {REG_NONE, {}});
    // This and ShortDword hold data that does not fit the type: a string without terminator and
    // two bytes where a DWORD has four. The export gives ShortDword as hex(4):01,02 because dword:
    // could not tell its length.
    sim::RegSet(key, "Unterminated", {REG_SZ, Bytes(u"ab", 4)});
    sim::RegSet(key, "ShortDword", {REG_DWORD, {1, 2}});
    // The bytes are U+D800, "A" and the terminator, each low byte first. A high surrogate without
    // its partner is not valid UTF-16, yet the value must come back byte for byte.
    sim::RegSet(key, "Lone surrogate", {REG_SZ, {0x00, 0xD8, 0x41, 0x00, 0, 0}});
    sim::RegSet(key, "Odd type", {0x20001, {9}});
    sim::RegSetString(key, "Two\nlines", "line 1\r\nline 2");
    sim::RegCreateKey("HKLM\\SOFTWARE\\Nixora\\Empty key");
    // The true makes the key volatile. It and its value must not appear in an export.
    sim::RegCreateKey("HKLM\\SOFTWARE\\Nixora\\Runtime", true);
    sim::RegSetDword("HKLM\\SOFTWARE\\Nixora\\Runtime", "Volatile", 1);
    sim::RegSetDword("HKCU\\Software\\Nixora\\Panel", "Left", 100);
}

// Looks for pieces of the export anywhere in the text, so the order of the keys does not matter.
// Within a piece the lines must follow each other exactly, which fixes the order of the first
// values and the way a long hex list is continued.
TEST_F(RegistryPersistence, ExportIsReadableRegistryText) {
    FillWithEveryKindOfValue();
    std::string text = sim::RegExportText();
    std::istringstream lines(text);
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first, "Windows Registry Editor Version 5.00");
    for (const char* line : {
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Nixora\\K4]\n"
             "\"Rate\"=dword:0000bb80\n"
             "\"Path\"=\"C:\\\\Program Files\\\\\\\"Nixora\\\"\"\n"
             "@=\"default value\"\n",
             "\"Serial\"=hex(b):ef,cd,ab,89,67,45,23,01\n",
             "\"Ports\"=hex(7):4d,00,41,00,44,00,49,00,20,00,31,00,00,00,4d,00,41,00,44,00,49,\\\n"
             "  00,20,00,32,00,00,00,00,00\n",
             "\"Expand\"=hex(2):25,00,53,00,",
             "\"Empty\"=hex:\n",
             "\"ShortDword\"=hex(4):01,02\n",
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Nixora\\Empty key]\n\n",
             "[HKEY_CURRENT_USER\\Software\\Nixora\\Panel]\n\"Left\"=dword:00000064\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << "missing:\n" << line << "\nin:\n" << text;
    }
    EXPECT_EQ(text.find("Runtime"), std::string::npos) << "volatile keys are not saved";
    std::istringstream all(text);
    // Long hex lists are broken so that no line of this export goes beyond 80 characters.
    for (std::string line; std::getline(all, line);) EXPECT_LE(line.size(), 80u) << line;
}

// The second text can equal the first only if loading rebuilds what saving wrote. The reset in
// between is essential: without it the values would still be in memory and the load would prove
// nothing.
TEST_F(RegistryPersistence, SaveLoadSaveGivesTheSameText) {
    FillWithEveryKindOfValue();
    ASSERT_TRUE(sim::RegSaveFile(file_));
    const std::string saved = ReadFile(file_);
    EXPECT_EQ(saved, sim::RegExportText());
    // Taken before the reset, for comparison with the loaded bytes. Comparing only the texts would
    // miss a change that happens to be written alike.
    auto before = sim::RegGet("HKLM\\SOFTWARE\\Nixora\\K4", "Lone surrogate");

    sim::RegReset();
    ASSERT_TRUE(sim::RegLoadFile(file_));
    ASSERT_TRUE(sim::RegSaveFile(file_));
    EXPECT_EQ(ReadFile(file_), saved);
    auto after = sim::RegGet("HKLM\\SOFTWARE\\Nixora\\K4", "Lone surrogate");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->data, before->data);
    EXPECT_EQ(sim::RegGetString("HKLM\\SOFTWARE\\Nixora\\K4",
                                "Gr\xC3\xBC\xC3\x9F"
                                "e \xF0\x9F\x8E\xB5"),
              "\xE2\x82\xAC 5");
    EXPECT_EQ(sim::RegValueNames("HKLM\\SOFTWARE\\Nixora\\K4").front(), "Rate") << "values keep their order";
    EXPECT_FALSE(sim::RegKeyExists("HKLM\\SOFTWARE\\Nixora\\Runtime"));
}

// The file starts with a byte order mark and has CRLF line ends, a comment line and a short root
// name. Loading adds to the keys that exist: "New" joins Keep, the minus after the equals sign
// removes "Old", and the minus before the root removes the whole key Gone.
TEST_F(RegistryPersistence, LoadMergesIntoTheRegistry) {
    sim::RegSetDword("HKLM\\SOFTWARE\\Keep", "Old", 1);
    sim::RegSetDword("HKLM\\SOFTWARE\\Gone", "Old", 1);
    WriteFile(file_,
              "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
              "; written by hand\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\r\n"
              "\"New\"=dword:0000002A\r\n"
              "\"Old\"=-\r\n"
              "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone]\r\n"
              "[HKLM\\SOFTWARE\\Hex]\r\n"
              "\"Wrapped\"=hex:01,02,\\\r\n    03\r\n");
    ASSERT_TRUE(sim::RegLoadFile(file_));
    EXPECT_EQ(sim::RegValueNames("HKLM\\SOFTWARE\\Keep"), std::vector<std::string>{"New"});
    // The digits 2A are upper case here, where the export writes lower case; both are read.
    EXPECT_EQ(sim::RegGetDword("HKLM\\SOFTWARE\\Keep", "New"), 42u);
    EXPECT_FALSE(sim::RegKeyExists("HKLM\\SOFTWARE\\Gone"));
    // The list goes on after the backslash, and the blanks at the start of the next line are
    // skipped.
    EXPECT_EQ(sim::RegGet("HKLM\\SOFTWARE\\Hex", "Wrapped")->data, (std::vector<uint8_t>{1, 2, 3}));

    // A missing file is a plain false, not an exception.
    EXPECT_FALSE(sim::RegLoadFile(folder_ + "/absent.reg"));
}

// A line that cannot be read once cost the whole file: now it is left out
// (and the load answers false), and everything around it is kept. A text
// that is no export at all changes nothing.
TEST_F(RegistryPersistence, LoadKeepsWhatCanBeReadOfABrokenFile) {
    const std::string header = "Windows Registry Editor Version 5.00\n\n";
    struct Row {
        const char* label;
        std::string broken;  // one or more lines
        bool section;        // a section: the values after it belong to no key
        bool first = false;  // before the first section
    } rows[] = {
        {"value before any key", "\"A\"=dword:00000001\n", false, true},
        {"unknown escape", "\"A\"=\"C:\\temp\"\n", false},
        {"unterminated string", "\"A\"=\"text\n", false},
        {"unterminated name", "\"A\n", false},
        {"truncated dword", "\"A\"=dword:\n", false},
        {"too many dword digits", "\"A\"=dword:123456789\n", false},
        {"text after a dword", "\"A\"=dword:00000001 2\n", false},
        {"bad hex digits", "\"A\"=hex:01,zz,02\n", false},
        {"a hex byte of three digits", "\"A\"=hex:012\n", false},
        {"bad hex and its continuation", "\"A\"=hex:01,0g,\\\n  03,04\n", false},
        {"hex list cut after its continuation mark", "\"A\"=hex:01,02,\\\n", false},
        {"unknown type word", "\"A\"=qword:0000000000000001\n", false},
        {"hex type that is no number", "\"A\"=hex(zz):01\n", false},
        {"hex type not closed", "\"A\"=hex(4:01,02,03,04\n", false},
        {"short escape", "\"A\\u00\"=dword:00000001\n", false},
        {"no equals sign", "\"A\" dword:00000001\n", false},
        {"garbage", "garbage\n", false},
        {"control bytes", std::string("\x01\x02\x00\x7f\n", 5), false},
        {"unknown root", "[HKEY_NOWHERE\\X]\n", true},
        {"unclosed section", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X\n", true},
        {"unclosed quoted section", "[\"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\X\n", true},
        {"empty key name", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\X]\n", true},
        {"key name too long", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\" + std::string(300, 'k') + "]\n", true},
    };
    // Each row builds a file with the broken text between good lines, loads it into an empty
    // registry and checks what was kept. The answer must be false in each row, although the good
    // lines are applied.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        sim::RegReset();
        // The broken text goes before the first section or between "Before" and "Stray". Stray is
        // thus the line right behind it in the second case and shows how far the damage reaches.
        WriteFile(file_, header + (row.first ? row.broken : "") +
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Good]\n\"Before\"=dword:00000001\n" +
                             (row.first ? "" : row.broken) +
                             "\"Stray\"=dword:00000003\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\After]\n\"After\"=\"kept\"\n");
        EXPECT_FALSE(sim::RegLoadFile(file_)) << "a line could not be read";
        EXPECT_EQ(sim::RegGetDword("HKLM\\SOFTWARE\\Good", "Before"), 1u);
        EXPECT_EQ(sim::RegGetString("HKLM\\SOFTWARE\\After", "After"), "kept");
        // This includes the hex list cut after its continuation mark: Stray is the next line there
        // and must be read as a value, not as more hex digits.
        EXPECT_EQ(sim::RegGetDword("HKLM\\SOFTWARE\\Good", "Stray").has_value(), !row.section)
            << "the next line is read, and belongs to the key before unless a section broke";
        // No third key: a broken section must not create part of its path, such as "X".
        EXPECT_EQ(sim::RegSubkeyNames("HKLM\\SOFTWARE"), (std::vector<std::string>{"After", "Good"}));
    }

    sim::RegReset();
    sim::RegSetDword("HKLM\\SOFTWARE\\Keep", "Old", 1);
    const std::string before = sim::RegExportText();
    // Empty text, text without the first line, and text with another version in it are not taken
    // for an export. Here the good section is ignored as well, in contrast to the rows above.
    for (const std::string& text : {std::string(), std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n"),
                                    std::string("Windows Registry Editor Version 4.00\n\n[HKLM\\SOFTWARE\\X]\n")}) {
        SCOPED_TRACE("no header: " + text);
        WriteFile(file_, text);
        EXPECT_FALSE(sim::RegLoadFile(file_));
        EXPECT_EQ(sim::RegExportText(), before) << "nothing applied";
    }
    // The first line alone is a complete export that changes nothing, so it loads with true.
    WriteFile(file_, header);
    EXPECT_TRUE(sim::RegLoadFile(file_)) << "an export without keys";
    EXPECT_EQ(sim::RegExportText(), before);
}

// ---- hostile names and values ----

// The code points of UTF-8 text, or nullopt when it is not UTF-8 (a
// surrogate's three-byte form included).
std::optional<std::vector<uint32_t>> StrictUtf8(std::string_view text) {
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < text.size();) {
        const auto lead = uint8_t(text[i]);
        // The lead byte tells how many bytes follow. 9 marks a byte that cannot start a character:
        // a continuation byte or 0xF8 and above.
        const size_t extra = lead < 0x80             ? 0
                             : (lead & 0xE0) == 0xC0 ? 1
                             : (lead & 0xF0) == 0xE0 ? 2
                             : (lead & 0xF8) == 0xF0 ? 3
                                                     : 9;
        // Refuses a character cut off by the end of the text: E2 82 alone gives 0 + 2 >= 2. The
        // added term keeps a single-byte character at the very end valid.
        if (extra == 9 || i + extra >= text.size() + (extra == 0)) return std::nullopt;
        // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
        // bytes to follow. Each of those adds six bits, so E2 82 AC gives 2, then 0x82, then
        // 0x20AC.
        uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= text.size() || (uint8_t(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
            code = code << 6 | (uint8_t(text[i + k]) & 0x3F);
        }
        // The smallest code that needs each length. A lower one was written with too many bytes,
        // such as C0 80 for zero. Surrogates are refused too, which is how ED A0 80 fails.
        static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
        codes.push_back(code);
        i += extra + 1;
    }
    return codes;
}

// What a line-based reader of the export format takes for a line break or
// cannot show: controls but the tab, NEL, the line and paragraph separators.
bool BreaksALine(uint32_t code) {
    // DEL and the controls from 0x80 to 0x9F are one range here; NEL is 0x85 in it.
    return (code < 0x20 && code != '\t') || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

// "" when every line of the text is whole on its own: valid UTF-8 without
// breaking characters, a section closed on its line, a value whose quoted
// name closes on its line, or a continued hex list.
std::string LineProblems(const std::string& text) {
    std::string problems;
    auto codes = StrictUtf8(text);
    if (!codes) return "not UTF-8\n";
    std::istringstream lines(text);
    size_t number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // Used below without a check: the whole text is valid UTF-8, and a line feed is never part
        // of a longer character, so each line is valid as well.
        auto line_codes = StrictUtf8(line);
        bool breaks = false;
        for (uint32_t code : *line_codes) breaks = breaks || BreaksALine(code);
        if (breaks) problems += "line " + std::to_string(number) + " holds a breaking character\n";
        // Empty lines, the first line, continued hex lists and the value without a name have no
        // section or quoted name to check. They have already been searched for breaking
        // characters.
        if (line.empty() || number == 1 || line.rfind("  ", 0) == 0 || line[0] == '@') continue;
        if (line[0] == '[') {
            if (line.back() != ']') problems += "line " + std::to_string(number) + ": section not closed\n";
            continue;
        }
        if (line[0] != '"') {
            problems += "line " + std::to_string(number) + ": no value or section\n";
            continue;
        }
        // Starts behind the opening quote and skips the character after a backslash, so an escaped
        // quote does not end the name. In "a\"b"= the scan goes 1, 2, 4, 5 and finds the equals
        // sign at 6. A name that never closes runs to the end of the line and is reported.
        size_t i = 1;
        while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
        if (i + 1 >= line.size() || line[i + 1] != '=')
            problems += "line " + std::to_string(number) + ": value name not closed\n";
    }
    return problems;
}

TEST_F(RegistryPersistence, HostileNamesAndStringsAreWrittenAsWholeLinesAndLoadBack) {
    // Names and data in the control surface's UTF-8; a lone surrogate in its
    // three-byte form (ED A0 80 is U+D800, ED B0 80 U+DC00).
    struct Row {
        const char* label;
        // One component of the path below the parent, so it cannot hold a backslash.
        std::string key_name;
        std::string value_name;
        std::string text;
    } rows[] = {
        {"line feed", "Key\nname", "Value\nname", "line 1\nline 2"},
        {"carriage return and CRLF", "Key\rname\r\n", "\r\nValue", "line 1\r\nline 2\r"},
        {"lone high surrogate", "Key \xED\xA0\x80", "\xED\xA0\x80 value", "text \xED\xA0\x80"},
        {"lone low surrogate", "\xED\xB0\x80", "\xED\xB0\x80", "\xED\xB0\x80"},
        {"surrogates in the wrong order", "x\xED\xB0\x80\xED\xA0\x80y", "v\xED\xB0\x80\xED\xA0\x80",
         "\xED\xB0\x80\xED\xA0\x80"},
        {"other controls", std::string("a\x01\x0b\x0c\x1f", 5), std::string("\x1c\x1d\x1e", 3), "\x7f\x08"},
        {"zero in a name", std::string("a\0b", 3), std::string("\0", 1), "after"},
        {"NEL and the Unicode separators", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"},
        {"quotes, brackets and backslashes", "[\"quoted\"]", "\\\"]", "\\n is not a line break \\u000a"},
        // A key name cannot hold a backslash.
        {"what looks like an escape", "u000a", "\\u000a\\n", "\\r\\n"},
        {"a minus first and blanks at the ends", "-minus ", " ", " "},
        {"the at sign and an empty string", "@", "@", ""},
        {"text beyond ASCII",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xF0\x9F\x8E\xB5",
         "\xE2\x82\xAC", "\xF0\x9F\x8E\xB5"},
    };
    const std::string parent = "HKLM\\SOFTWARE\\Hostile";
    // One row's failure leaves the other rows checked.
    auto check = [&](const Row& row) {
        // Each row starts empty, so the name lists compared below can hold only what this row
        // wrote.
        sim::RegReset();
        const std::string key = parent + "\\" + row.key_name;
        sim::RegSetString(key, row.value_name, row.text);
        // A key below the oddly named one puts that name into the middle of a section line as well
        // as at its end.
        sim::RegSetDword(key + "\\Below", "Dword", 7);
        sim::RegSetDword("HKLM\\SOFTWARE\\Ordinary", "Kept", 1);
        // The loaded value is compared with what the registry stored, not with the row's UTF-8
        // text, because the stored data is UTF-16 bytes.
        const auto written = sim::RegGet(key, row.value_name);
        // A failed ASSERT returns from check only, which is why the steps of a row are in a
        // function of their own.
        ASSERT_TRUE(written.has_value());

        ASSERT_TRUE(sim::RegSaveFile(file_));
        const std::string saved = ReadFile(file_);
        EXPECT_EQ(LineProblems(saved), "") << saved;
        // Emptied so that what follows can come only from the file.
        sim::RegReset();
        EXPECT_TRUE(sim::RegLoadFile(file_)) << saved;

        EXPECT_EQ(sim::RegGetDword("HKLM\\SOFTWARE\\Ordinary", "Kept"), 1u) << "the rest of the file is kept";
        EXPECT_EQ(sim::RegSubkeyNames(parent), std::vector<std::string>{row.key_name});
        EXPECT_EQ(sim::RegValueNames(key), std::vector<std::string>{row.value_name});
        const auto loaded = sim::RegGet(key, row.value_name);
        ASSERT_TRUE(loaded.has_value()) << saved;
        EXPECT_EQ(loaded->type, written->type);
        EXPECT_EQ(loaded->data, written->data);
        EXPECT_EQ(sim::RegGetDword(key + "\\Below", "Dword"), 7u);
        // Saving what was loaded must give the same bytes, so repeated saves and loads do not
        // change the file.
        ASSERT_TRUE(sim::RegSaveFile(file_));
        EXPECT_EQ(ReadFile(file_), saved) << "a second save writes the same text";
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        check(row);
    }
}

// The child process dies inside the save, after this many bytes reached the
// temporary file.
constexpr size_t kCrashAfterBytes = 8192;
// Called during the save with the number of bytes written so far. _exit ends the process at once,
// without destructors or the test framework's own exit work, much as a crash would. The 0 tells
// the parent that the child ended here and not after the save.
void CrashMidSave(size_t bytes_written) {
    if (bytes_written >= kCrashAfterBytes) _exit(0);
}

// A forked child dies inside a save over an existing file. The parent then checks that the old
// file is whole, that the partial text is only in the temporary file, and that a later save works
// in spite of that leftover.
TEST_F(RegistryPersistence, CrashDuringSaveKeepsThePreviousFile) {
    // Each line has at least 53 characters, so 600 of them make more than 31800 bytes, above the
    // 24576 that the check below asks for.
    for (int i = 0; i < 600; ++i)
        sim::RegSetString("HKLM\\SOFTWARE\\Nixora\\Bulk", "Value " + std::to_string(i),
                          std::string(40, char('a' + i % 26)));
    ASSERT_TRUE(sim::RegSaveFile(file_));
    const std::string old_text = ReadFile(file_);
    // Makes the new text differ from the old one; otherwise the comparison after the crash could
    // not tell which of them is in the file.
    sim::RegSetDword("HKLM\\SOFTWARE\\Nixora\\Bulk", "Changed", 1);
    const std::string new_text = sim::RegExportText();
    ASSERT_GT(new_text.size(), 3 * kCrashAfterBytes) << "the save must take several chunks";

    // The child gets its own copy of the registry, so it saves the same new text. The hook is set
    // only in the child, which leaves the parent's later save undisturbed.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sim::RegSetSaveHook(CrashMidSave);
        sim::RegSaveFile(file_);
        _exit(3);  // the hook did not stop the save
    }
    int status = 0;
    // Polls instead of waiting without limit, so a save that hangs fails the test after 20
    // seconds. waitpid with WNOHANG gives 0 while the child is still running.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The second wait collects the killed child, so that no dead process is left behind.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the saving child hung";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WIFEXITED(status));
    // Tells the 0 of the hook from the 3 after a save that ran to its end. Without this check the
    // file comparisons below would not be about a cut save.
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child was to die inside the save";

    EXPECT_EQ(ReadFile(file_), old_text) << "the previous file is whole";
    // Exact equality needs the hook to be called at just 8192 bytes, so a change of the save's
    // chunk size can fail this line although the old file is still protected.
    EXPECT_EQ(ReadFile(file_ + ".tmp"), new_text.substr(0, kCrashAfterBytes)) << "the cut save stayed aside";

    // The leftover temporary file must not get in the way: this save replaces the old file and
    // leaves no temporary one.
    ASSERT_TRUE(sim::RegSaveFile(file_));
    EXPECT_EQ(ReadFile(file_), new_text);
    EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));
    sim::RegReset();
    ASSERT_TRUE(sim::RegLoadFile(file_));
    EXPECT_EQ(sim::RegExportText(), new_text);
}

// ---------------------------------------------------------------- device interface keys

const GUID kAudioClass = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// The braces hold kAudioClass as text. The two must stay the same, since the links built from the
// GUID have to lead to keys below this path.
constexpr const char* kClassKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6994ad04-93ef-11d0-a3cc-00a0c9223196}";

// Opens interfaces by symbolic link and proves which key each handle names by writing through the
// handle and reading by path. Links to interfaces that are not registered must fail without
// creating keys.
TEST_F(DeviceInterfaceKey, LinkNamesTheParametersKeyOfARegisteredInterface) {
    // The interface's key name is its link with the prefix written as ##?# and no backslashes
    // left. The reference is a subkey with # in front: "#Wave", or "#" alone for a link without
    // one.
    const std::string interface_key =
        std::string(kClassKey) + "\\##?#ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}";
    // Only the interface and its references are created here. "Device Parameters" is missing, so
    // the routine has to create it on the first open.
    sim::RegCreateKey(interface_key + "\\#Wave");
    sim::RegCreateKey(interface_key + "\\#");
    struct Row {
        const char* label;
        std::u16string link;
        NTSTATUS expected;
        std::string parameters;  // the key the handle must name
    } rows[] = {
        {"with a reference", u"\\??\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Wave", STATUS_SUCCESS,
         interface_key + "\\#Wave\\Device Parameters"},
        {"user-mode prefix", u"\\\\?\\ROOT#MEDIA#0000#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\wave", STATUS_SUCCESS,
         interface_key + "\\#Wave\\Device Parameters"},
        {"no reference", sim::nt::DeviceInterfaceSymbolicLink(u"ROOT\\MEDIA\\0000", kAudioClass, u""), STATUS_SUCCESS,
         interface_key + "\\#\\Device Parameters"},
        {"built link", sim::nt::DeviceInterfaceSymbolicLink(u"ROOT\\MEDIA\\0000", kAudioClass, u"Wave"), STATUS_SUCCESS,
         interface_key + "\\#Wave\\Device Parameters"},
        {"not registered", u"\\??\\ROOT#MEDIA#0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Wave",
         STATUS_OBJECT_NAME_NOT_FOUND, ""},
        {"other reference", u"\\??\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Topo",
         STATUS_OBJECT_NAME_NOT_FOUND, ""},
        {"no class", u"\\??\\ROOT#MEDIA#0000\\Wave", STATUS_INVALID_PARAMETER, ""},
        {"no prefix", u"ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}", STATUS_INVALID_PARAMETER, ""},
    };
    // Goes up with each successful row. Three rows lead to the same key, and with a fixed number a
    // later one could pass on the value an earlier one left.
    int marker = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // MaximumLength equals Length, so the string promises no terminator and the routine has to
        // go by the length.
        UNICODE_STRING link{USHORT(row.link.size() * 2), USHORT(row.link.size() * 2),
                            const_cast<PWSTR>(row.link.data())};
        Key parameters;
        EXPECT_EQ(Hex(IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &parameters)), Hex(row.expected));
        // A refused link gives no handle to write through.
        if (row.expected != STATUS_SUCCESS) continue;
        ASSERT_EQ(SetDword(parameters, u"Marker", ++marker), STATUS_SUCCESS);
        EXPECT_EQ(sim::RegGetDword(row.parameters, "Marker"), ULONG(marker));
    }
    EXPECT_FALSE(
        sim::RegKeyExists(std::string(kClassKey) + "\\##?#ROOT#MEDIA#0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}"))
        << "an unregistered interface gets no keys";

    UNICODE_STRING link = Counted(u"\\??\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Wave");
    Key read_only;
    ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_READ, &read_only), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(read_only, u"Marker", 0), STATUS_ACCESS_DENIED) << "the handle has the access asked for";
}

// ---------------------------------------------------------------- IRQL

TEST_F(RegistryKeys, RoutinesBugCheckAbovePassiveLevel) {
    // Created at passive level, before the IRQL is raised, so that the calls below have a valid
    // handle.
    Key software;
    ASSERT_EQ(Create(&software, kSoftware), STATUS_SUCCESS);
    UNICODE_STRING name = Counted(u"Rate");
    // This interface is not registered. That does not matter, because the IRQL is checked before
    // the link is looked up.
    UNICODE_STRING link = Counted(u"\\??\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}");
    ULONG result = 0, value = 0;
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Rate"), &value, REG_NONE, nullptr, 0}, {}};
    struct Row {
        const char* routine;
        std::function<void()> call;
    } rows[] = {
        {"ZwCreateKey",
         [&] {
             Key key;
             Create(&key, u"X", software);
         }},
        {"ZwOpenKey",
         [&] {
             Key key;
             Open(&key, kSoftware);
         }},
        {"ZwSetValueKey", [&] { SetDword(software, u"Rate", 1); }},
        {"ZwQueryValueKey", [&] { ZwQueryValueKey(software, &name, KeyValuePartialInformation, nullptr, 0, &result); }},
        {"ZwEnumerateKey", [&] { ZwEnumerateKey(software, 0, KeyBasicInformation, nullptr, 0, &result); }},
        {"ZwDeleteKey", [&] { ZwDeleteKey(software); }},
        {"RtlQueryRegistryValues",
         [&] { RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSoftware, table, nullptr, nullptr); }},
        {"IoOpenDeviceInterfaceRegistryKey",
         [&] {
             HANDLE h;
             IoOpenDeviceInterfaceRegistryKey(&link, KEY_READ, &h);
         }},
    };
    // While this object lives, a bug check arrives as a BugCheckError that the loop can catch.
    sim::ThrowOnBugCheck throw_on_bug_check;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.routine);
        // Declared outside the try because the level must be lowered after both outcomes. Left
        // raised, the next row and the closing of the handle would run at DISPATCH_LEVEL.
        KIRQL old_irql;
        KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
        try {
            row.call();
            ADD_FAILURE() << "no bug check";
        } catch (const sim::BugCheckError& error) {
            EXPECT_EQ(error.code, ULONG(IRQL_NOT_LESS_OR_EQUAL));
            // The code is the same for each routine, so the message has to name the one that was
            // called. It thereby shows that the check belongs to that routine and not to another
            // one it uses.
            EXPECT_NE(std::string(error.what()).find(row.routine), std::string::npos) << error.what();
        }
        KeLowerIrql(old_irql);
    }
    // The ZwDeleteKey row would have removed this key, which has no subkeys, had the call gone on
    // after the check.
    EXPECT_TRUE(sim::RegKeyExists("HKLM\\SOFTWARE")) << "nothing ran";
}

}  // namespace
