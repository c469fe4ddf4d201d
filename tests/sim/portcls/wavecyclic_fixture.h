#pragma once
// A WaveCyclic miniport written for the framework's tests, registered on
// the fake adapter device, and a client that opens its filter and pins by
// requests as an audio client does.
//
// The filter: pin 0 renders (two ranges: WAVEFORMATEX and DirectSound
// specifiers), pin 1 captures, pin 2 is a bridge; node 0 is a volume node
// whose property and event handlers log what reaches them. A stream's
// position is what the test sets; its cyclic buffer is kBufferBytes.
#include <atomic>
#include <memory>

#include "control/files.h"
#include "control/pci_device.h"
#include "control/pnp.h"
#include "ksmedia.h"
#include "nt/io_manager.h"
#include "portcls_fixture.h"

namespace pctest {

constexpr ULONG kBufferBytes = 1000;
constexpr UCHAR kSilence = 0x5A;  // what the test stream's Silence writes

inline KSDATARANGE_AUDIO AudioRange(const GUID& specifier, ULONG channels, ULONG min_bits, ULONG max_bits,
                                    ULONG min_rate, ULONG max_rate) {
    return {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, specifier},
            channels,
            min_bits,
            max_bits,
            min_rate,
            max_rate};
}

// ---- The stream ------------------------------------------------------------

class TestStream final : public IMiniportWaveCyclicStream {
public:
    TestStream(std::vector<std::string>* log, PDMACHANNEL dma_channel, PSERVICEGROUP service_group)
        : log_(log), dma(dma_channel), group(service_group) {}
    ~TestStream() {
        log_->push_back("stream gone");
        group->Release();
        dma->Release();
    }
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override {
        if (id == IID_IUnknown || id == IID_IMiniportWaveCyclicStream) {
            AddRef();
            *object = static_cast<IMiniportWaveCyclicStream*>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    NTSTATUS STDMETHODCALLTYPE SetFormat(PKSDATAFORMAT format) override {
        log_->push_back("set format " + std::to_string(format->FormatSize));
        return set_format;
    }
    ULONG STDMETHODCALLTYPE SetNotificationFreq(ULONG interval, PULONG) override { return interval; }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE state) override {
        log_->push_back("state " + std::to_string(int(state)));
        if (state == fail_state) return STATUS_UNSUCCESSFUL;
        if (state == KSSTATE_STOP) position = 0;  // the hardware pointer returns to the start
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG out) override {
        *out = position;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    void STDMETHODCALLTYPE Silence(PVOID buffer, ULONG bytes) override { std::memset(buffer, kSilence, bytes); }

    UCHAR* Buffer() { return static_cast<UCHAR*>(dma->SystemAddress()); }

    std::atomic<ULONG> position{0};
    ULONG fail_state = ULONG(-1);  // a state whose step fails
    NTSTATUS set_format = STATUS_SUCCESS;

private:
    std::vector<std::string>* log_;
    std::atomic<ULONG> references_{1};

public:
    PDMACHANNEL dma;      // referenced
    PSERVICEGROUP group;  // referenced
};

// ---- The miniport ----------------------------------------------------------

class TestMiniport final : public IMiniportWaveCyclic {
public:
    TestMiniport();
    ~TestMiniport() {
        if (port) port->Release();
    }
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override {
        if (id == IID_IUnknown || id == IID_IMiniport || id == IID_IMiniportWaveCyclic) {
            AddRef();
            *object = static_cast<IMiniportWaveCyclic*>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        *description = &filter;
        return STATUS_SUCCESS;
    }
    // Answers `intersection` for every call; STATUS_SUCCESS writes a 64-byte
    // format of the pin's range marked with SampleSize 777.
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE own, ULONG size,
                                                     PVOID result, PULONG result_size) override {
        log.push_back("intersect pin " + std::to_string(pin) +
                      (own->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND ? " dsound" : " wave") + " client " +
                      std::to_string(client->FormatSize));
        if (intersection != STATUS_SUCCESS) return intersection;
        *result_size = sizeof(KSDATAFORMAT);
        if (size < sizeof(KSDATAFORMAT)) return size ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW;
        KSDATAFORMAT format = *own;
        format.FormatSize = sizeof format;
        format.SampleSize = 777;
        std::memcpy(result, &format, sizeof format);
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC given) override {
        log.push_back("init");
        port = given;
        port->AddRef();
        return STATUS_SUCCESS;
    }
    // A stream over a master DMA channel of the port, with a service group
    // of its own; the streams are kept for the test to drive.
    NTSTATUS STDMETHODCALLTYPE NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN, POOL_TYPE, ULONG pin,
                                         BOOLEAN capture, PKSDATAFORMAT format, PDMACHANNEL* dma_out,
                                         PSERVICEGROUP* group_out) override {
        log.push_back("new stream pin " + std::to_string(pin) + (capture ? " capture" : " render") + " format " +
                      std::to_string(format->FormatSize));
        if (new_stream != STATUS_SUCCESS) return new_stream;
        PDMACHANNEL dma = nullptr;
        NTSTATUS status = port->NewMasterDmaChannel(&dma, nullptr, nullptr, kBufferBytes, FALSE, TRUE, MaximumDmaWidth,
                                                    MaximumDmaSpeed);
        if (!NT_SUCCESS(status)) return status;
        status = dma->AllocateBuffer(kBufferBytes, nullptr);
        PSERVICEGROUP group = nullptr;
        if (NT_SUCCESS(status)) status = PcNewServiceGroup(&group, nullptr);
        if (!NT_SUCCESS(status)) {
            dma->Release();
            return status;
        }
        auto* made = new TestStream(&log, dma, group);
        dma->AddRef();
        group->AddRef();
        *stream = made;
        *dma_out = dma;
        *group_out = group;
        streams.push_back(made);
        return STATUS_SUCCESS;
    }

    // The port's service path, as the stream's interrupt would start it.
    void Notify(TestStream* stream) {
        test::IrqlScope dispatch(DISPATCH_LEVEL);
        port->Notify(stream->group);
    }

    std::vector<std::string> log;
    ULONG references = 1;
    PPORTWAVECYCLIC port = nullptr;  // referenced from Init
    NTSTATUS intersection = STATUS_NOT_IMPLEMENTED;
    NTSTATUS new_stream = STATUS_SUCCESS;
    std::vector<TestStream*> streams;  // not referenced

    KSDATARANGE_AUDIO render_wave = AudioRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 8, 24, 44100, 96000);
    KSDATARANGE_AUDIO render_dsound = AudioRange(KSDATAFORMAT_SPECIFIER_DSOUND, 2, 8, 24, 44100, 96000);
    KSDATARANGE_AUDIO capture_wave = AudioRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16, 48000, 48000);
    PKSDATARANGE render_ranges[2] = {&render_wave.DataRange, &render_dsound.DataRange};
    PKSDATARANGE capture_ranges[1] = {&capture_wave.DataRange};
    PKSDATARANGE bridge_ranges[1] = {&capture_wave.DataRange};
    PCPROPERTY_ITEM node_properties[2];
    PCEVENT_ITEM node_events[1];
    PCAUTOMATION_TABLE node_automation{};
    PCPIN_DESCRIPTOR pins[3];
    PCNODE_DESCRIPTOR nodes[1];
    PCFILTER_DESCRIPTOR filter{};

    // What the node handlers saw, in order.
    static inline std::vector<std::string>* handler_log = nullptr;
    static inline LONG volume = 0;
};

inline NTSTATUS NTAPI VolumeHandler(PPCPROPERTY_REQUEST request) {
    const LONG channel = request->InstanceSize >= sizeof(LONG) ? *static_cast<PLONG>(request->Instance) : -99;
    TestMiniport::handler_log->push_back("volume node " + std::to_string(request->Node) + " verb " +
                                         std::to_string(request->Verb) + " channel " + std::to_string(channel) +
                                         (request->MinorTarget ? " stream" : " filter"));
    if (request->ValueSize < sizeof(LONG)) {
        request->ValueSize = sizeof(LONG);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->Verb == KSPROPERTY_TYPE_GET)
        *static_cast<PLONG>(request->Value) = TestMiniport::volume;
    else
        TestMiniport::volume = *static_cast<PLONG>(request->Value);
    request->ValueSize = sizeof(LONG);
    return STATUS_SUCCESS;
}

inline NTSTATUS NTAPI CpuResourcesHandler(PPCPROPERTY_REQUEST request) {
    TestMiniport::handler_log->push_back("cpu node " + std::to_string(request->Node));
    if (request->ValueSize < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    *static_cast<PULONG>(request->Value) = KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// Adds the entry to the port's list as a miniport's handler does.
inline NTSTATUS NTAPI ControlChangeHandler(PPCEVENT_REQUEST request) {
    TestMiniport::handler_log->push_back("event node " + std::to_string(request->Node) + " verb " +
                                         std::to_string(request->Verb));
    if (request->Verb != PCEVENT_VERB_ADD) return STATUS_SUCCESS;
    auto* miniport = static_cast<TestMiniport*>(static_cast<IMiniportWaveCyclic*>(request->MajorTarget));
    PVOID events = nullptr;
    if (!NT_SUCCESS(miniport->port->QueryInterface(IID_IPortEvents, &events))) return STATUS_UNSUCCESSFUL;
    static_cast<PPORTEVENTS>(events)->AddEventToEventList(request->EventEntry);
    static_cast<PPORTEVENTS>(events)->Release();
    return STATUS_SUCCESS;
}

inline TestMiniport::TestMiniport() {
    handler_log = &log;
    volume = 0;
    node_properties[0] = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
                          VolumeHandler};
    node_properties[1] = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, KSPROPERTY_TYPE_GET, CpuResourcesHandler};
    node_events[0] = {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE,
                      ControlChangeHandler};
    node_automation = {sizeof(PCPROPERTY_ITEM), 2, node_properties, 0, 0, nullptr,
                       sizeof(PCEVENT_ITEM),    1, node_events,     0};
    auto pin = [](ULONG count, PKSDATARANGE* ranges, KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication) {
        PCPIN_DESCRIPTOR descriptor{};
        descriptor.MaxGlobalInstanceCount = 1;
        descriptor.MaxFilterInstanceCount = 1;
        descriptor.KsPinDescriptor.DataRangesCount = count;
        descriptor.KsPinDescriptor.DataRanges = ranges;
        descriptor.KsPinDescriptor.DataFlow = flow;
        descriptor.KsPinDescriptor.Communication = communication;
        descriptor.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
        return descriptor;
    };
    pins[0] = pin(2, render_ranges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK);
    pins[1] = pin(1, capture_ranges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK);
    pins[2] = pin(1, bridge_ranges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE);
    nodes[0] = {2, &node_automation, nullptr, nullptr};
    filter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 3, pins, sizeof(PCNODE_DESCRIPTOR), 1, nodes, 0, nullptr,
              0, nullptr};
}

// ---- Requests a client sends ----------------------------------------------

struct Reply {
    NTSTATUS status;
    ULONG_PTR information;
};

// A device control on the file, built as the I/O manager builds a
// METHOD_NEITHER request (of a kernel-mode requestor unless told); the test's own completion keeps the
// request, so a pended one can be looked at and waited for.
class Request {
public:
    Request(PFILE_OBJECT file, ULONG code, const void* in, ULONG in_size, void* out, ULONG out_size,
            KPROCESSOR_MODE mode = KernelMode) {
        PDEVICE_OBJECT device = file->DeviceObject;
        irp_ = IoAllocateIrp(device->StackSize, FALSE);
        irp_->RequestorMode = mode;
        irp_->UserBuffer = out;
        irp_->Tail.Overlay.OriginalFileObject = file;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        next->FileObject = file;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(in);
        next->Parameters.DeviceIoControl.InputBufferLength = in_size;
        next->Parameters.DeviceIoControl.OutputBufferLength = out_size;
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp_, Done, this, TRUE, TRUE, TRUE);
        first_ = IoCallDriver(device, irp_);
    }
    ~Request() {
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        IoFreeIrp(irp_);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool Completed() const { return completed_; }
    NTSTATUS FirstStatus() const { return first_; }
    Reply Result() {
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        return {irp_->IoStatus.Status, irp_->IoStatus.Information};
    }

private:
    static NTSTATUS NTAPI Done(PDEVICE_OBJECT, PIRP, PVOID context) {
        auto* self = static_cast<Request*>(context);
        self->completed_ = true;
        KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PIRP irp_;
    KEVENT done_;
    NTSTATUS first_;
    std::atomic<bool> completed_{false};
};

inline Reply Control(PFILE_OBJECT file, ULONG code, const void* in, ULONG in_size, void* out, ULONG out_size) {
    Request request(file, code, in, in_size, out, out_size);
    return request.Result();
}

template <typename Value>
Reply GetProperty(PFILE_OBJECT file, const KSPROPERTY& property, Value* value) {
    return Control(file, IOCTL_KS_PROPERTY, &property, sizeof property, value, sizeof *value);
}

inline Reply SetState(PFILE_OBJECT pin, KSSTATE state) {
    const KSPROPERTY property{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    return Control(pin, IOCTL_KS_PROPERTY, &property, sizeof property, &state, sizeof state);
}

inline KSSTATE GetState(PFILE_OBJECT pin) {
    const KSPROPERTY property{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
    KSSTATE state = KSSTATE(99);
    GetProperty(pin, property, &state);
    return state;
}

// A pin format: KSDATAFORMAT, then (by specifier) the DirectSound record's
// 8 bytes and a wave format; `size` is what FormatSize says.
inline std::vector<UCHAR> WaveFormat(const GUID& specifier, USHORT channels, ULONG rate, USHORT bits,
                                     bool extensible = false) {
    const ULONG wave_offset = sizeof(KSDATAFORMAT) + (specifier == KSDATAFORMAT_SPECIFIER_DSOUND ? 8 : 0);
    std::vector<UCHAR> bytes(wave_offset + sizeof(WAVEFORMATEXTENSIBLE), 0);
    const USHORT block = USHORT(channels * bits / 8);
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format = {USHORT(extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM),
                   channels,
                   rate,
                   rate * block,
                   block,
                   bits,
                   USHORT(extensible ? 22 : 0)};
    wave.Samples.wValidBitsPerSample = bits;
    wave.dwChannelMask = 3;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::memcpy(bytes.data() + wave_offset, &wave, sizeof wave);
    const ULONG size = wave_offset + (extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
    KSDATAFORMAT header{size, 0, block, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, specifier};
    std::memcpy(bytes.data(), &header, sizeof header);
    bytes.resize(size);
    return bytes;
}

// The file name of a pin create: the pin type's name, a backslash, the
// connection and the format (its bytes as they come, padded to whole
// characters).
inline std::u16string PinName(ULONG pin, const std::vector<UCHAR>& format,
                              ULONG connect_bytes = sizeof(KSPIN_CONNECT)) {
    KSPIN_CONNECT connect{};
    connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    connect.PinId = pin;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    std::vector<UCHAR> bytes(reinterpret_cast<const UCHAR*>(&connect),
                             reinterpret_cast<const UCHAR*>(&connect) + connect_bytes);
    bytes.insert(bytes.end(), format.begin(), format.end());
    if (bytes.size() % 2) bytes.push_back(0);
    std::u16string name = KSSTRING_Pin u"\\";
    name.append(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
    return name;
}

// A function of the PCI bus with nothing behind its configuration space
// but its identifiers: a device that can have device interfaces.
class QuietFunction : public sim::hw::PciDevice {
public:
    QuietFunction() {
        config_[0] = 0x34, config_[1] = 0x12, config_[2] = 0xCD, config_[3] = 0xAB;
        config_[0x0B] = 0x04;  // multimedia
    }
    uint32_t ReadConfig(uint32_t offset, void* buffer, uint32_t length) override {
        const uint32_t n = offset < sizeof config_ ? std::min<uint32_t>(length, sizeof config_ - offset) : 0;
        std::memcpy(buffer, config_ + offset, n);
        return n;
    }
    uint32_t WriteConfig(uint32_t, const void*, uint32_t length) override { return length; }

private:
    uint8_t config_[256] = {};
};

// The adapter device, on a function of the PCI bus (the framework
// registers its subdevices' device interfaces there), with the test
// miniport's WaveCyclic port registered as "Wave" and started.
class WaveCyclicTest : public PortClassTest {
protected:
    void SetUp() override {
        PortClassTest::SetUp();
        fake_pdo_ = std::exchange(pdo_, nullptr);
        slot_ = sim::PlugPciFunction(&function_, {0x61});
        pdo_ = sim::PciPhysicalDevice(slot_);
        AddAndStart();
        ASSERT_EQ(PcNewPort(&port_, CLSID_PortWaveCyclic), STATUS_SUCCESS);
        ASSERT_EQ(port_->Init(fdo_, nullptr, &miniport_, nullptr, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(PcRegisterSubdevice(fdo_, u"Wave", port_), STATUS_SUCCESS);
        miniport_.log.clear();
    }
    void TearDown() override {
        // Pins first: each holds its filter's file.
        while (!open_.empty()) Close(open_.back());
        if (port_) port_->Release();
        if (sim::portcls::IsAdapterDevice(fdo_)) Remove();
        // The port's reference from Init went with the port.
        if (miniport_.port) miniport_.port->Release(), miniport_.port = nullptr;
        // The framework's device goes; the bus's stays until it is unplugged.
        pdo_ = std::exchange(fake_pdo_, nullptr);
        PortClassTest::TearDown();
        sim::UnplugPciFunction(slot_);
    }

    // IRP_MJ_CREATE of a file: its status; the file is closed at the end of
    // the case when it opened.
    NTSTATUS Create(PFILE_OBJECT file) {
        const NTSTATUS status =
            Send(fdo_, IRP_MJ_CREATE, 0, [file](PIO_STACK_LOCATION stack) { stack->FileObject = file; });
        if (NT_SUCCESS(status))
            open_.push_back(file);
        else
            ObDereferenceObject(file);
        return status;
    }
    PFILE_OBJECT OpenFilter() {
        PFILE_OBJECT file = sim::nt::CreateFileObject(fdo_, u"\\Wave");
        return NT_SUCCESS(Create(file)) ? file : nullptr;
    }
    // A pin below the filter, opened as a kernel-mode client opens it.
    NTSTATUS OpenPin(PFILE_OBJECT filter, const std::u16string& name, PFILE_OBJECT* pin) {
        const NTSTATUS status = sim::OpenRelatedDeviceFile(filter, name, pin);
        if (NT_SUCCESS(status)) open_.push_back(*pin);
        return status;
    }
    PFILE_OBJECT OpenPin(PFILE_OBJECT filter, ULONG pin, const std::vector<UCHAR>& format) {
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(OpenPin(filter, PinName(pin, format), &file), STATUS_SUCCESS);
        return file;
    }
    // Cleanup and close, as the last handle's close sends them.
    void Close(PFILE_OBJECT file) {
        auto sent = [file](PIO_STACK_LOCATION stack) { stack->FileObject = file; };
        EXPECT_EQ(Send(fdo_, IRP_MJ_CLEANUP, 0, sent), STATUS_SUCCESS);
        EXPECT_EQ(Send(fdo_, IRP_MJ_CLOSE, 0, sent), STATUS_SUCCESS);
        ObDereferenceObject(file);
        std::erase(open_, file);
    }

    QuietFunction function_;
    sim::PciSlot slot_ = 0;
    PDEVICE_OBJECT fake_pdo_ = nullptr;
    TestMiniport miniport_;
    PPORT port_ = nullptr;
    std::vector<PFILE_OBJECT> open_;
};

}  // namespace pctest
