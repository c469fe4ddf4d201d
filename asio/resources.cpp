// The library's string table: the product table (id 1 the row count, ids 2
// to count + 1 the rows), the key under which a kernel service publishes
// its ASIO devices, and the interface object's messages. Rows other than this card's stand for card models of
// other builds of the library; they carry placeholder class ids and a
// service that no machine installs.
#include "module_resources.h"
#include "asio_if.h"
#include "product_table.h"
#include "shared/asio_class_id.h"

namespace {

// Each product row is split at semicolons into class id, Windows 9x device path, kernel service
// and display name, so none of these may contain one. LoadProductEntry adds 2 to a 0-based row:
// row 0 is id 2, and the Nixora K4 row is row 30 at id 32. The count text 33 covers ids 2 to 34
// and must be changed by hand together with the rows. Paths and display names keep at most 63
// characters. On NT the path field is not used; service NIXORAK4 turns the key format into
// System\CurrentControlSet\Services\NIXORAK4\Parameters\Devices, where the device name is looked
// up.
const sim::win32::ResourceString kStrings[] = {
    {IDS_PRODUCT_COUNT, u"33"},
    {2, u"{00000000-0000-0000-0000-000000000001};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 1"},
    {3, u"{00000000-0000-0000-0000-000000000002};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 2"},
    {4, u"{00000000-0000-0000-0000-000000000003};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 3"},
    {5, u"{00000000-0000-0000-0000-000000000004};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 4"},
    {6, u"{00000000-0000-0000-0000-000000000005};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 5"},
    {7, u"{00000000-0000-0000-0000-000000000006};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 6"},
    {8, u"{00000000-0000-0000-0000-000000000007};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 7"},
    {9, u"{00000000-0000-0000-0000-000000000008};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 8"},
    {10, u"{00000000-0000-0000-0000-000000000009};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 9"},
    {11, u"{00000000-0000-0000-0000-00000000000A};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 10"},
    {12, u"{00000000-0000-0000-0000-00000000000B};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 11"},
    {13, u"{00000000-0000-0000-0000-00000000000C};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 12"},
    {14, u"{00000000-0000-0000-0000-00000000000D};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 13"},
    {15, u"{00000000-0000-0000-0000-00000000000E};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 14"},
    {16, u"{00000000-0000-0000-0000-00000000000F};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 15"},
    {17, u"{00000000-0000-0000-0000-000000000010};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 16"},
    {18, u"{00000000-0000-0000-0000-000000000011};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 17"},
    {19, u"{00000000-0000-0000-0000-000000000012};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 18"},
    {20, u"{00000000-0000-0000-0000-000000000013};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 19"},
    {21, u"{00000000-0000-0000-0000-000000000014};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 20"},
    {22, u"{00000000-0000-0000-0000-000000000015};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 21"},
    {23, u"{00000000-0000-0000-0000-000000000016};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 22"},
    {24, u"{00000000-0000-0000-0000-000000000017};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 23"},
    {25, u"{00000000-0000-0000-0000-000000000018};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 24"},
    {26, u"{00000000-0000-0000-0000-000000000019};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 25"},
    {27, u"{00000000-0000-0000-0000-00000000001A};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 26"},
    {28, u"{00000000-0000-0000-0000-00000000001B};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 27"},
    {29, u"{00000000-0000-0000-0000-00000000001C};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 28"},
    {30, u"{00000000-0000-0000-0000-00000000001D};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 29"},
    {31, u"{00000000-0000-0000-0000-00000000001E};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 30"},
    {32, u"" NXK4_ASIO_CLASS_ID_TEXT ";\\\\.\\NIXORAK4.VXD;NIXORAK4;Nixora K4"},
    {33, u"{00000000-0000-0000-0000-00000000001F};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 31"},
    {34, u"{00000000-0000-0000-0000-000000000020};\\\\.\\RESERVED.VXD;RESERVED;Reserved product 32"},
    {IDS_DEVICES_KEY_FORMAT, u"System\\CurrentControlSet\\Services\\%s\\Parameters\\Devices"},
    {IDS_ERR_CONNECT, u"Error connecting to kernel mode driver."},
    {IDS_ERR_CLIENT, u"Error establishing kernel mode ASIO interface."},
    {IDS_ERR_DEVICE_LIST, u"Error retrieving device list from kernel mode."},
    {IDS_ERR_NO_DEVICES, u"Init: No driver or no devices present!"},
    {IDS_ERR_MEMORY, u"Error allocating PC memory (Not enough memory)."},
    {IDS_ERR_DEVICES_IN_USE,
     u"Could not open all ASIO devices. Some are already in use.\nEnd the using programs, disable sampler midi ports "
     u"and try again."},
    {IDS_ASK_INVALID_SETTINGS,
     u"Init: The actual configuration contains invalid settings (%08X).\n\nDo you want to make changes to\nthe "
     u"actual configuration now ?"},
    {IDS_ASK_USED_BY_ASIO,
     u"Init: Some of the selected audio devices\nare used by another application\n(%08X - another app that's using "
     u"ASIO or Gigasampler).\n\nDo you want to make changes to\nthe actual configuration now ?"},
    {IDS_ASK_USED_BY_MME,
     u"Init: Some of the selected audio devices\nare used by another application\n(%08X - another app that's using "
     u"MME or DirectSound).\n\nDo you want to make changes to\nthe actual configuration now ?"},
};

// The entry count is taken from the array, 44 at present: the row count, 33 product rows, the key
// format and nine messages. A new message therefore needs no change here, whereas a new product
// row still needs the count text raised. The table only points at kStrings, which has static
// storage and so outlives every use of the pointer while the module is loaded.
const sim::win32::ResourceTable kResources = {kStrings, sizeof(kStrings) / sizeof(kStrings[0]), nullptr};
// The initializer is there for its side effect: it registers the table while the module's static
// objects are being set up, and the stored result is not read, hence maybe_unused. It has to stay
// below kStrings and kResources, the data it hands over. The order against static initializers in
// other source files is not fixed by the language, so none of them should count on these strings
// being registered. Everything here has internal linkage and cannot be referred to from elsewhere;
// if this object file were put in a static library, the linker could leave it out and the
// registration would not run.
[[maybe_unused]] const bool kRegistered = sim::win32::RegisterModuleResources(&kResources, kResources);

}  // namespace
