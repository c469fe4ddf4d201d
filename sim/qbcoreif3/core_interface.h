#pragma once
// The library's state in one process: the cards it found through the
// control device interface, their records, and the registered callbacks.
//
// Cards are found as user mode finds them: the interfaces of the control
// device's class (those of a device whose start failed stay listed, with
// their interface disabled), each interface's State key for the driver's
// initialisation progress, and the configuration manager's notifications:
// interface arrival and removal, device starts, and the driver's custom
// events on each card's control handle.
//
// One recursive lock guards everything and is held while callbacks run, so
// events reach the clients one at a time, in order, and a callback may call
// back into the library on the same thread. Callbacks run on the thread
// that registered (event 1 inside qcif_RegisterCallback) or on the
// system's notification thread.
//
// DSP devices of the other card models come from the machine's device
// source (control/dsp_device.h) beside the cards, as cards without a control
// handle; their DSP memory is reached under a lock of its own, never held
// while callbacks run, so a client may access it while an event is being
// delivered to it on another thread.
//
// A removed card's record and handle pair stay allocated (the handle
// closed, hFile 0) until qcif_Done: a client that marshals event 2 to
// another thread still reads a valid record when it handles it.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cfgmgr32.h"
#include "control/dsp_device.h"
#include "qbcoreif3.h"

namespace qcif {

// A new card record in low memory with its header and its name (length
// first, at most 255 bytes); null when no such memory is left.
TCardIfc* NewCardRecord(const std::string& name);

class CoreInterface {
public:
    static CoreInterface& Instance();

    uint32_t Init(uint32_t* version);
    void Done();
    uint32_t Register(QCIF_CALLBACK callback, void* user, uint32_t flag);
    void Unregister(QCIF_CALLBACK callback, void* user);
    void HwAvailable(TCardIfc* card);
    void HwUnavailable(TCardIfc* card);
    uint32_t ReadDsp(TCardIfc* card, uint32_t dsp, uint32_t address, uint32_t* words, uint32_t count);
    uint32_t WriteDsp(TCardIfc* card, uint32_t dsp, const uint32_t* words, uint32_t address, uint32_t count);

private:
    struct Card {
        std::u16string link;
        TCardIfc* record = nullptr;
        HNTFY_NAME* ntfy = nullptr;
        HANDLE file = nullptr;
        HCMNOTIFICATION events = nullptr;         // the driver's custom events on `file`
        std::shared_ptr<sim::hw::DspDevice> dsp;  // a DSP device of the device source
    };
    struct Client {
        QCIF_CALLBACK callback;
        void* user;
        uint32_t flag;
    };

    static DWORD CALLBACK OnInterface(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION, PCM_NOTIFY_EVENT_DATA, DWORD);
    static DWORD CALLBACK OnDeviceStarted(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION, PCM_NOTIFY_EVENT_DATA, DWORD);
    static DWORD CALLBACK OnCardEvent(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION, PCM_NOTIFY_EVENT_DATA, DWORD);

    // The caller holds the lock.
    void Evaluate(const std::u16string& link);
    void EvaluateAll();
    void Arrived(const std::u16string& link);
    void Removed(const std::u16string& link);
    void CustomEvent(HCMNOTIFICATION events, uint32_t kind, uint32_t value);
    Card* Find(const std::u16string& link);
    Card* FindRecord(const TCardIfc* record);
    // `value`: the event's value in the first word of the information (the
    // name's first four bytes give way to it).
    void Deliver(Card& card, uint32_t event, const Client* only = nullptr, std::optional<uint32_t> value = {});
    void Retire(Card& card);
    void Drop(Card& card);
    void ReadClock(Card& card);
    void SubscribeDspDevices();
    void OnDspDevice(sim::hw::DspDeviceEvent event, const std::shared_ptr<sim::hw::DspDevice>& device);
    void DspArrived(const std::shared_ptr<sim::hw::DspDevice>& device);
    Card* FindDsp(const sim::hw::DspDevice* device);
    void ForgetDsp(const TCardIfc* record);
    std::shared_ptr<sim::hw::DspDevice> DspOf(const TCardIfc* record);

    std::recursive_mutex lock_;
    int users_ = 0;
    bool closing_ = false;
    HCMNOTIFICATION interfaces_ = nullptr;
    HCMNOTIFICATION starts_ = nullptr;
    std::vector<std::unique_ptr<Card>> cards_;
    std::vector<TCardIfc*> retired_records_;
    std::vector<HNTFY_NAME*> retired_ntfy_;
    std::vector<Client> clients_;
    int dsp_subscription_ = 0;

    std::mutex dsp_lock_;  // taken alone, after lock_ when both are held
    std::map<const TCardIfc*, std::shared_ptr<sim::hw::DspDevice>> dsp_records_;
};

}  // namespace qcif
