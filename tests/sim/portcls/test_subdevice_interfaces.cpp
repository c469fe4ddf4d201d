// The device interfaces the framework gives a registered subdevice: one
// per category its filter implies, on the adapter's physical device, with
// the subdevice's name as reference string, enabled while the device runs.
#include "wavecyclic_fixture.h"

namespace pctest {
namespace {

class SubdeviceInterfaces : public WaveCyclicTest {
protected:
    // The interface of the category for the subdevice "name" opens (is
    // enabled) or not.
    bool Opens(const GUID& category, const std::u16string& name = u"Wave") {
        UNICODE_STRING reference, link{};
        RtlInitUnicodeString(&reference, name.c_str());
        if (!NT_SUCCESS(IoRegisterDeviceInterface(pdo_, &category, &reference, &link))) return false;
        const std::u16string path(link.Buffer, link.Length / sizeof(WCHAR));
        RtlFreeUnicodeString(&link);
        PFILE_OBJECT file = nullptr;
        if (!NT_SUCCESS(sim::OpenDeviceFile(path, &file))) return false;
        sim::CloseDeviceFile(file);
        return true;
    }
    // Which of audio, render and capture open, as three letters ("arc",
    // a dash for one that does not).
    std::string Offered(const std::u16string& name = u"Wave") {
        return std::string(Opens(KSCATEGORY_AUDIO, name) ? "a" : "-") + (Opens(KSCATEGORY_RENDER, name) ? "r" : "-") +
               (Opens(KSCATEGORY_CAPTURE, name) ? "c" : "-");
    }
    NTSTATUS Unregister(PPORT port) {
        PVOID unregister = nullptr;
        EXPECT_EQ(port->QueryInterface(IID_IUnregisterSubdevice, &unregister), STATUS_SUCCESS);
        const NTSTATUS status = static_cast<PUNREGISTERSUBDEVICE>(unregister)->UnregisterSubdevice(fdo_, port);
        static_cast<PUNREGISTERSUBDEVICE>(unregister)->Release();
        return status;
    }
    FakeUnknown plain_;  // outlives the framework's reference, dropped at removal
};

TEST_F(SubdeviceInterfaces, ARegisteredFilterIsOfferedUnderTheCategoriesItsStreamingPinsImply) {
    EXPECT_EQ(Offered(), "arc") << "a render and a capture streaming pin";
    ASSERT_EQ(Unregister(port_), STATUS_SUCCESS);
    EXPECT_EQ(Offered(), "---") << "unregistration disables them";

    const GUID topology = {0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};
    struct Case {
        const char* label;
        KSPIN_COMMUNICATION capture_pin;
        KSPIN_DATAFLOW render_flow;
        std::vector<GUID> categories;
        const char* offered;
    } cases[] = {
        {"the capture pin a bridge", KSPIN_COMMUNICATION_NONE, KSPIN_DATAFLOW_IN, {}, "ar-"},
        {"both streaming pins give data out", KSPIN_COMMUNICATION_SINK, KSPIN_DATAFLOW_OUT, {}, "a-c"},
        {"the descriptor's own list",
         KSPIN_COMMUNICATION_SINK,
         KSPIN_DATAFLOW_IN,
         {KSCATEGORY_RENDER, topology},
         "-r-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestMiniport miniport;
        miniport.pins[1].KsPinDescriptor.Communication = c.capture_pin;
        miniport.pins[0].KsPinDescriptor.DataFlow = c.render_flow;
        miniport.filter.CategoryCount = ULONG(c.categories.size());
        miniport.filter.Categories = c.categories.empty() ? nullptr : c.categories.data();
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
        ASSERT_EQ(port->Init(fdo_, nullptr, &miniport, nullptr, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(PcRegisterSubdevice(fdo_, u"Other", port), STATUS_SUCCESS);
        EXPECT_EQ(Offered(u"Other"), c.offered);
        EXPECT_EQ(Unregister(port), STATUS_SUCCESS);
        EXPECT_EQ(Offered(u"Other"), "---");
        port->Release();
        miniport.port->Release();
        miniport.port = nullptr;
    }
    TestMiniport::handler_log = &miniport_.log;
}

TEST_F(SubdeviceInterfaces, AStopOrASurpriseRemovalWithdrawsThemAndARestartOffersThemAgain) {
    ASSERT_EQ(Send(fdo_, IRP_MJ_PNP, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Offered(), "---");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Offered(), "arc");
    ASSERT_EQ(Send(fdo_, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(Offered(), "---");
}

TEST_F(SubdeviceInterfaces, ASubdeviceWithoutAFilterDescriptorHasNone) {
    ASSERT_EQ(PcRegisterSubdevice(fdo_, u"Plain", &plain_), STATUS_SUCCESS);
    EXPECT_EQ(Offered(u"Plain"), "---");
    // A name taken is refused before any interface is touched: the first
    // subdevice keeps its own.
    ASSERT_EQ(PcRegisterSubdevice(fdo_, u"WAVE", port_), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(Offered(), "arc");
}

}  // namespace
}  // namespace pctest
