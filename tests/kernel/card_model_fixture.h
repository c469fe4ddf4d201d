#pragma once
// Card objects built on the card model, as device start builds them: the
// model is plugged into the platform, its windows are mapped, the card
// object is made with InitOsIndependent, started with StartCard, and its
// interrupt can be connected to the driver's service routine and deferred
// procedure.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/card.h"
#include "card/card_life.h"
#include "channel/channel.h"
#include "clock/clock_measure.h"
#include "control/card_model.h"
#include "control/devicechange.h"
#include "control/dpc.h"
#include "control/pool.h"
#include "control/registry.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/device_header.h"
#include "nt/driver/driver_globals.h"
#include "nt/driver/interrupt.h"
#include "nt/driver/timer.h"
#include "os/os.h"
#include "property/ioctl_table.h"
#include "settings/registry.h"
#include "settings/settings.h"
#include "shared/card_init_code.h"
#include "spi/spi.h"

namespace test {

inline constexpr char16_t kParametersPath[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\nixorak4\\parameters";

// The driver-wide ground a card object stands on: the driver block with its
// mutexes and timer, the handler table, the default settings and the static
// tables. One per test.
class DriverGround {
public:
    explicit DriverGround(ULONG os_major = 10) {
        OsInitTime();
        SettingsFillDefaults();
        InitStaticTables();
        globals_.OsMajor = os_major;
        RtlInitUnicodeString(&globals_.ParametersPath, kParametersPath);
        KeInitializeMutex(&globals_.DriverMutex, 0);
        KeInitializeMutex(&globals_.PortMutex, 0);
        KeInitializeMutex(&globals_.StartMutex, 0);
        globals_.TimerIntervalUs = 500;
        globals_.TimerList = ListCreate(sizeof(TimerListItem));
        PeriodicTimerInit(&globals_);
        saved_globals_ = g_DriverGlobals;
        g_DriverGlobals = &globals_;
        saved_table_ = g_IoctlHandlerTable;
        g_IoctlHandlerTable = static_cast<IoctlHandlerTable*>(OsAllocZeroed(sizeof(IoctlHandlerTable)));
        SpiClaimListCreate();
    }
    ~DriverGround() {
        SpiClaimListDestroy();
        PeriodicTimerShutdown(&globals_);
        ListDestroy(&globals_.TimerList);
        OsFreePtr(&g_IoctlHandlerTable);
        g_IoctlHandlerTable = saved_table_;
        g_DriverGlobals = saved_globals_;
    }
    DriverGround(const DriverGround&) = delete;
    DriverGround& operator=(const DriverGround&) = delete;

    DriverGlobals& Globals() { return globals_; }

private:
    DriverGlobals globals_{};
    DriverGlobals* saved_globals_ = nullptr;
    IoctlHandlerTable* saved_table_ = nullptr;
};

inline sim::hw::CardModelParameters SteppedCard() {
    sim::hw::CardModelParameters parameters;
    parameters.clock_mode = sim::hw::ClockMode::kStepped;
    return parameters;
}

// One card: its model, its device header and instance, and the card object.
class ModelCard {
public:
    ModelCard(DriverGround& ground, ULONG number, sim::hw::CardModelParameters parameters = SteppedCard())
        : model(parameters), ground_(ground), number_(number) {
        vector_ = 0x50 + number;
        model.AttachToPlatform(vector_);
        PHYSICAL_ADDRESS bar0, bar1;
        bar0.QuadPart = LONGLONG(model.RegisterWindowAddress());
        window_[0] = static_cast<PUCHAR>(MmMapIoSpace(bar0, kWindow0Bytes, MmNonCached));
        if (model.SecondWindowAddress()) {
            bar1.QuadPart = LONGLONG(model.SecondWindowAddress());
            window_[1] = static_cast<PUCHAR>(MmMapIoSpace(bar1, kWindow1Bytes, MmNonCached));
        }

        key_path_ = std::u16string(kParametersPath) + u"\\card" + char16_t(u'0' + number);
        // A started card saves its settings when it is released: every card
        // starts from the built-in defaults, whatever a card before it left.
        sim::RegDeleteTree(KeyPathUtf8());
        sim::RegCreateKey(KeyPathUtf8());
        instance.Number = number;
        instance.Header = &header;
        instance.KeyPath.Buffer = key_path_.data();
        instance.KeyPath.Length = USHORT(key_path_.size() * 2);
        instance.KeyPath.MaximumLength = USHORT(key_path_.size() * 2 + 2);
        header.Kind = DeviceKindCard;
        header.Context = &instance;
        header.Instance = &instance;
        header.Pdo = &pdo;
        product().VID = HexCode(parameters.vendor_id, 4);
        product().PID = HexCode(parameters.device_id, 4);
        product().RID = HexCode(parameters.revision, 2);
        KeInitializeDpc(&instance.CardDpc, CardDpc, &pdo);
        LinkInstance();
    }
    // As card stop and removal: the interrupt disconnected and the timer list
    // left, the DPCs queued for the card run, the object released, and the
    // device-change reports naming the physical device object delivered.
    ~ModelCard() {
        if (instance.Card)
            StopInterrupt(instance.Card);
        else
            DisconnectInterrupt();
        sim::FlushDpcs();
        ReleaseOsIndependent(&instance.Card);
        sim::FlushDeviceChangeReports();
        UnlinkInstance();
        if (window_[0]) MmUnmapIoSpace(window_[0], kWindow0Bytes);
        if (window_[1]) MmUnmapIoSpace(window_[1], kWindow1Bytes);
        model.DetachFromPlatform();
    }
    ModelCard(const ModelCard&) = delete;
    ModelCard& operator=(const ModelCard&) = delete;

    // InitOsIndependent with the card's resources and its neighbours in the
    // instance list.
    ULONG Build() {
        CardResources resources{};
        resources.ProductInfo = &product();
        resources.InterruptVector = vector_;
        resources.MemoryCount = window_[1] ? 2 : 1;
        resources.MemoryBase[0] = window_[0];
        resources.MemoryBase[1] = window_[1];
        CardObject* previous = instance.Prev ? instance.Prev->Card : nullptr;
        CardObject* next = instance.Next ? instance.Next->Card : nullptr;
        ULONG result = InitOsIndependent(&instance.Card, previous, next, number_, &resources, &instance);
        if (result && instance.Card) instance.Card->InitCode = 1;
        return result;
    }

    // The service routine on the card's line, as device start connects it.
    NTSTATUS ConnectInterrupt() {
        return IoConnectInterrupt(&instance.Interrupt, CardIsr, &instance, nullptr, vector_, kDeviceIrql, kDeviceIrql,
                                  LevelSensitive, TRUE, 1, FALSE);
    }
    void DisconnectInterrupt() {
        if (instance.Interrupt) IoDisconnectInterrupt(instance.Interrupt);
        instance.Interrupt = nullptr;
    }

    // StartCard, then the service routine connected, as device start does:
    // StartCard's code, or ic_IrqNotOccupied when the line cannot be had.
    LONG Start() {
        const LONG result = StartCard(card());
        if (result != ic_Ok) return result;
        return NT_SUCCESS(ConnectInterrupt()) ? ic_Ok : ic_IrqNotOccupied;
    }

    CardObject* card() const { return instance.Card; }
    // The card's settings record: what StartCard and the settings routines use.
    TCardConfig& Settings() const { return *CardSettingsEntry(number_); }
    // A register as the card holds it (not the driver's shadow).
    ULONG CardRegister(ULONG reg) const { return READ_REGISTER_ULONG(reinterpret_cast<PULONG>(window_[0] + 4 * reg)); }
    PRODUCT_INFO& product() { return header.Status.ProductInfo; }
    std::string KeyPathUtf8() const { return std::string(key_path_.begin(), key_path_.end()); }
    ULONG Vector() const { return vector_; }

    sim::hw::CardModel model;
    DEVICE_OBJECT pdo{};
    DeviceHeader header{};
    CardInstance instance{};

    static constexpr SIZE_T kWindow0Bytes = 0x10000;
    static constexpr SIZE_T kWindow1Bytes = 0x4000;
    static constexpr KIRQL kDeviceIrql = 8;

private:
    // The product record's codes: hexadecimal digits, last digit first.
    static ULONG HexCode(ULONG value, int digits) {
        ULONG code = 0;
        for (int i = 0; i < digits; ++i) code |= ULONG("0123456789ABCDEF"[(value >> (4 * i)) & 15]) << (8 * i);
        return code;
    }

    // Into the driver's instance list, sorted by number (the service routine
    // accepts only listed instances).
    void LinkInstance() {
        CardInstance** link = &ground_.Globals().CardInstances;
        CardInstance* prev = nullptr;
        while (*link && (*link)->Number < number_) {
            prev = *link;
            link = &(*link)->Next;
        }
        instance.Next = *link;
        instance.Prev = prev;
        if (*link) (*link)->Prev = &instance;
        *link = &instance;
    }
    void UnlinkInstance() {
        if (instance.Prev)
            instance.Prev->Next = instance.Next;
        else if (ground_.Globals().CardInstances == &instance)
            ground_.Globals().CardInstances = instance.Next;
        if (instance.Next) instance.Next->Prev = instance.Prev;
    }

    DriverGround& ground_;
    ULONG number_;
    ULONG vector_;
    PUCHAR window_[2] = {};
    std::u16string key_path_;
};

// How far a card is brought up.
enum class CardStage {
    kBuilt,      // InitOsIndependent
    kStarted,    // and StartCard; interrupts are served by hand
    kConnected,  // and its service routine connected
};

// A value under the card's key, written before the card object is built.
struct RegistryDword {
    const char* name;
    uint32_t value;
};

// The ground with one card on it (number 0), brought up to `stage`.
class OneCard {
public:
    explicit OneCard(CardStage stage = CardStage::kConnected, const std::vector<RegistryDword>& values = {},
                     sim::hw::CardModelParameters parameters = SteppedCard())
        : model_card(ground, 0, parameters) {
        for (const RegistryDword& value : values) sim::RegSetDword(model_card.KeyPathUtf8(), value.name, value.value);
        ready_ = model_card.Build() == 1;
        card = model_card.card();
        if (ready_ && stage == CardStage::kStarted) ready_ = StartCard(card) == ic_Ok;
        if (ready_ && stage == CardStage::kConnected) ready_ = model_card.Start() == ic_Ok;
    }

    // Every step up to the stage asked for succeeded.
    bool Ready() const { return ready_; }
    sim::hw::CardModel& Model() { return model_card.model; }
    TCardConfig& Settings() const { return model_card.Settings(); }
    ULONG CardRegister(ULONG reg) const { return model_card.CardRegister(reg); }
    // Pair k of the stereo group, null past its pairs.
    Channel* Output(ULONG k) const { return CardGetChannel(card, DirectionOutput, k); }
    Channel* Input(ULONG k) const { return CardGetChannel(card, DirectionInput, k); }

    DriverGround ground;
    ModelCard model_card;
    CardObject* card = nullptr;  // also when the build failed part way

private:
    bool ready_ = false;
};

// The open request of an integer stereo stream with `bytes` per sample.
inline ChannelOpenRequest StereoOpenRequest(ULONG bytes = 4, ULONG rate = 48000) {
    return ChannelOpenRequest{FormatTagPcm, 2, rate, bytes, 2 * bytes, 0};
}

// One supervision round of a clock source, as the card's worker runs it:
// the measurement started, its counter read (within its 3 ms window), the
// poll. Answers the poll's rate.
inline ULONG PollClockSource(CardObject* card, ULONG id) {
    ClockSource* source = card->ClockSources[id];
    const ClockMeasureRoutines& routines = card->Measure[id];
    if (routines.Start) {
        routines.Start(card, source);
        while (!routines.Read(card, source)) OsDelayMs(1);
    }
    return source->Poll(source, 1);
}
inline void PollClockSource(CardObject* card, ULONG id, int times) {
    for (int i = 0; i < times; ++i) PollClockSource(card, id);
}

// The custom device-change records reported so far, once delivered.
inline std::vector<DrvCustomNotification> SentNotifications() {
    sim::FlushDeviceChangeReports();
    std::vector<DrvCustomNotification> sent;
    for (const sim::DeviceChangeReport& report : sim::DeviceChangeReports()) {
        DrvCustomNotification record{};
        if (report.bytes.size() != sizeof record) continue;
        std::memcpy(&record, report.bytes.data(), sizeof record);
        sent.push_back(record);
    }
    return sent;
}

}  // namespace test
