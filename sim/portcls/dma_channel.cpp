// DMA channels: a common buffer of a bus master's DMA adapter.
#include "dma_channel.h"

#include "ks_object.h"

namespace sim::portcls {
namespace {

// Gives a port one common buffer at a time from a bus-master DMA adapter, behind a
// reference-counted interface. NewMasterDmaChannel gets the adapter and hands it to the channel,
// which holds it until its destructor puts it back. AllocateBuffer sets the buffer, its bus
// address and both sizes together and FreeBuffer clears them together, so a null buffer_ means the
// sizes are 0. These fields have no lock, so calls that change them must not overlap other calls.
class DmaChannel final : public IDmaChannel, public PoolObject<DmaChannel> {
public:
    DmaChannel(PDMA_ADAPTER adapter, ULONG maximum_length) : adapter_(adapter), maximum_(maximum_length) {}
    // The buffer goes first: freeing it is a call on the adapter, which must not be used once it
    // is put.
    ~DmaChannel() {
        FreeBuffer();
        adapter_->DmaOperations->PutDmaAdapter(adapter_);
    }

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID InterfaceId, PVOID* Object) override {
        if (!Object) return STATUS_INVALID_PARAMETER;
        if (InterfaceId == IID_IUnknown || InterfaceId == IID_IDmaChannel) {
            AddRef();
            *Object = static_cast<IDmaChannel*>(this);
            return STATUS_SUCCESS;
        }
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddReference(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseReference(); }

    NTSTATUS STDMETHODCALLTYPE AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override {
        sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IDmaChannel::AllocateBuffer");
        // Every bus address of this machine lies below 4 GiB, so any
        // constraint a caller gives is met.
        UNREFERENCED_PARAMETER(PhysicalAddressConstraint);
        if (BufferSize == 0 || BufferSize > maximum_) return STATUS_INVALID_PARAMETER;
        // A second buffer would overwrite the only record of the first, so the caller must free
        // the old one to get another size.
        if (buffer_) return STATUS_INVALID_DEVICE_STATE;
        PHYSICAL_ADDRESS physical{};
        PVOID buffer = adapter_->DmaOperations->AllocateCommonBuffer(adapter_, BufferSize, &physical, FALSE);
        if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
        buffer_ = buffer;
        physical_ = physical;
        // allocated_ stays fixed until the buffer is freed, while size_ may move below it. After
        // allocating 65536 bytes and SetBufferSize(16384), BufferSize answers 16384 and
        // AllocatedBufferSize still 65536.
        allocated_ = size_ = BufferSize;
        return STATUS_SUCCESS;
    }
    void STDMETHODCALLTYPE FreeBuffer() override {
        if (!buffer_) return;
        // The length must be the one the buffer was allocated with, hence allocated_ and not
        // size_.
        adapter_->DmaOperations->FreeCommonBuffer(adapter_, allocated_, physical_, buffer_, FALSE);
        buffer_ = nullptr;
        physical_ = {};
        allocated_ = size_ = 0;
    }
    ULONG STDMETHODCALLTYPE TransferCount() override { return 0; }
    ULONG STDMETHODCALLTYPE MaximumBufferSize() override { return maximum_; }
    ULONG STDMETHODCALLTYPE AllocatedBufferSize() override { return allocated_; }
    ULONG STDMETHODCALLTYPE BufferSize() override { return size_; }
    void STDMETHODCALLTYPE SetBufferSize(ULONG BufferSize) override {
        // The limit is the allocation, not the current size, so a reduced size can grow back.
        // Without a buffer only 0 passes.
        if (BufferSize > allocated_)
            nt::BugCheck(0xC4, "PORTCLS_DMA_BUFFER_SIZE_TOO_LARGE", "SetBufferSize beyond the allocated buffer",
                         BufferSize, allocated_);
        size_ = BufferSize;
    }
    PVOID STDMETHODCALLTYPE SystemAddress() override { return buffer_; }
    PHYSICAL_ADDRESS STDMETHODCALLTYPE PhysicalAddress() override { return physical_; }

private:
    PDMA_ADAPTER adapter_;
    ULONG maximum_;
    PVOID buffer_ = nullptr;
    PHYSICAL_ADDRESS physical_{};
    ULONG allocated_ = 0;
    ULONG size_ = 0;
};

}  // namespace

NTSTATUS NewMasterDmaChannel(PDEVICE_OBJECT pdo, ULONG maximum_length, BOOLEAN dma32, BOOLEAN dma64,
                             PDMACHANNEL* channel) {
    *channel = nullptr;
    if (maximum_length == 0 || (!dma32 && !dma64)) return STATUS_INVALID_PARAMETER;
    // The machine's bus addresses all lie below 4 GiB: a 64-bit master gets
    // a 32-bit adapter, whose buffers it can reach as well.
    DEVICE_DESCRIPTION description{};
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = maximum_length;
    ULONG map_registers = 0;
    PDMA_ADAPTER adapter = IoGetDmaAdapter(pdo, &description, &map_registers);
    if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;
    DmaChannel* made = DmaChannel::New(NonPagedPool, kDmaChannelTag, adapter, maximum_length);
    // No channel exists to put the adapter in its destructor, so it is put here. Once New
    // succeeds, the adapter belongs to the channel.
    if (!made) {
        adapter->DmaOperations->PutDmaAdapter(adapter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *channel = made;
    return STATUS_SUCCESS;
}

}  // namespace sim::portcls
