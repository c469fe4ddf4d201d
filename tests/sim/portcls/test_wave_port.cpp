// The WaveCyclic port's own objects as a miniport uses them: master DMA
// channels with their cyclic buffer, service groups, and Notify.
#include <algorithm>
#include <vector>

#include "wavecyclic_fixture.h"

namespace pctest {
namespace {

using WavePort = WaveCyclicTest;

PPORTWAVECYCLIC WaveInterface(PPORT port) {
    PVOID found = nullptr;
    EXPECT_EQ(port->QueryInterface(IID_IPortWaveCyclic, &found), STATUS_SUCCESS);
    return static_cast<PPORTWAVECYCLIC>(found);
}

TEST_F(WavePort, InitCallsTheMiniportsInitWithThePort) {
    EXPECT_EQ(static_cast<PPORT>(miniport_.port), port_);
    PPORT unbound = nullptr;
    ASSERT_EQ(PcNewPort(&unbound, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    PPORTWAVECYCLIC wave = WaveInterface(unbound);
    PDMACHANNEL dma = reinterpret_cast<PDMACHANNEL>(this);
    // A port not yet bound has no adapter device to take a DMA adapter of.
    EXPECT_EQ(wave->NewMasterDmaChannel(&dma, nullptr, nullptr, 4096, FALSE, TRUE, MaximumDmaWidth, MaximumDmaSpeed),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(dma, nullptr);
    wave->Release();
    unbound->Release();
}

TEST_F(WavePort, MasterDmaChannelHoldsOneCyclicBuffer) {
    PPORTWAVECYCLIC wave = WaveInterface(port_);
    PDMACHANNEL dma = nullptr;
    // 48 kHz stereo 16-bit for 60 ms, as a miniport asks for it.
    constexpr ULONG kLength = 48000 * 60 / 1000 * 4;
    ASSERT_EQ(wave->NewMasterDmaChannel(&dma, nullptr, nullptr, kLength, FALSE, TRUE, MaximumDmaWidth, MaximumDmaSpeed),
              STATUS_SUCCESS);
    EXPECT_EQ(dma->MaximumBufferSize(), kLength);
    EXPECT_EQ(dma->SystemAddress(), nullptr);
    EXPECT_EQ(dma->BufferSize(), 0u);
    struct Case {
        const char* label;
        ULONG size;
        NTSTATUS status;
    } refused[] = {{"no bytes", 0, STATUS_INVALID_PARAMETER},
                   {"past the maximum", kLength + 1, STATUS_INVALID_PARAMETER}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(dma->AllocateBuffer(c.size, nullptr), c.status);
    }
    ASSERT_EQ(dma->AllocateBuffer(kLength, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(dma->AllocateBuffer(kLength, nullptr), STATUS_INVALID_DEVICE_STATE);
    ASSERT_NE(dma->SystemAddress(), nullptr);
    EXPECT_EQ(dma->BufferSize(), kLength);
    EXPECT_EQ(dma->AllocatedBufferSize(), kLength);
    // The bus address is the buffer's own, below 4 GiB.
    EXPECT_EQ(dma->PhysicalAddress().QuadPart, MmGetPhysicalAddress(dma->SystemAddress()).QuadPart);
    EXPECT_LT(dma->PhysicalAddress().QuadPart, 1LL << 32);
    dma->SetBufferSize(kLength / 2);
    EXPECT_EQ(dma->BufferSize(), kLength / 2);
    std::memset(dma->SystemAddress(), 0x11, kLength);  // the whole allocation is the caller's
    dma->FreeBuffer();
    EXPECT_EQ(dma->SystemAddress(), nullptr);
    ASSERT_EQ(dma->AllocateBuffer(kLength, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(dma->Release(), 0u);  // the channel frees its buffer and puts its adapter
    wave->Release();
}

// A sink that counts its service requests.
class CountingSink : public IServiceSink {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    void STDMETHODCALLTYPE RequestService() override { ++services; }
    ULONG references = 1;
    int services = 0;
};

TEST_F(WavePort, NotifyServicesEveryMemberOfTheGroup) {
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    CountingSink first, second;
    ASSERT_EQ(group->AddMember(&first), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(&second), STATUS_SUCCESS);
    EXPECT_EQ(first.references, 2u);
    PPORTWAVECYCLIC wave = WaveInterface(port_);
    {
        test::IrqlScope dispatch(DISPATCH_LEVEL);  // from a deferred procedure
        wave->Notify(group);
    }
    EXPECT_EQ(first.services, 1);
    EXPECT_EQ(second.services, 1);
    group->RemoveMember(&first);
    EXPECT_EQ(first.references, 1u);
    wave->Notify(group);
    EXPECT_EQ(first.services, 1);
    EXPECT_EQ(second.services, 2);
    wave->Notify(nullptr);  // a stream without a group
    EXPECT_EQ(group->Release(), 0u);
    EXPECT_EQ(second.references, 1u);  // the group's reference went with it
    wave->Release();
}

// A group holds at most 64 sinks: one more is refused unreferenced; a
// member leaving from the middle (even from its own service) keeps the
// others served once each, in the order they joined; a sink that is no
// member leaves nothing changed.
TEST_F(WavePort, ServiceGroupKeepsItsMembersInJoiningOrderUpToItsLimit) {
    struct OrderSink : CountingSink {
        void STDMETHODCALLTYPE RequestService() override {
            CountingSink::RequestService();
            order->push_back(index);
            if (leave) group->RemoveMember(this);
        }
        std::vector<int>* order = nullptr;
        PSERVICEGROUP group = nullptr;
        int index = 0;
        bool leave = false;
    };
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    constexpr int kMembers = 64;
    std::vector<int> order;
    std::vector<OrderSink> sinks(kMembers + 1);
    for (int i = 0; i <= kMembers; ++i) {
        sinks[i].order = &order;
        sinks[i].group = group;
        sinks[i].index = i;
    }
    for (int i = 0; i < kMembers; ++i) ASSERT_EQ(group->AddMember(&sinks[i]), STATUS_SUCCESS);
    EXPECT_EQ(group->AddMember(&sinks[kMembers]), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sinks[kMembers].references, 1u);
    group->RemoveMember(&sinks[kMembers]);  // no member
    group->RemoveMember(&sinks[10]);
    EXPECT_EQ(sinks[10].references, 1u);
    sinks[20].leave = true;
    PPORTWAVECYCLIC wave = WaveInterface(port_);
    {
        test::IrqlScope dispatch(DISPATCH_LEVEL);
        wave->Notify(group);
    }
    std::vector<int> expected;
    for (int i = 0; i < kMembers; ++i)
        if (i != 10) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(sinks[20].references, 1u);  // it left during its own service
    order.clear();
    wave->Notify(group);
    expected.erase(std::find(expected.begin(), expected.end(), 20));
    EXPECT_EQ(order, expected);
    // Room again for the one refused.
    EXPECT_EQ(group->AddMember(&sinks[kMembers]), STATUS_SUCCESS);
    EXPECT_EQ(group->Release(), 0u);
    for (const OrderSink& sink : sinks) EXPECT_EQ(sink.references, 1u);
    wave->Release();
}

}  // namespace
}  // namespace pctest
