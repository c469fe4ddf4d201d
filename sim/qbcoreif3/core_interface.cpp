/*
 * Finds cards through their control interfaces, publishes a record for a card once its state can
 * be judged, and reports changes to the registered callbacks. System notifications enter through
 * the static callbacks, which take the lock and lead to Evaluate, Drop or CustomEvent; events
 * leave through Deliver. Init and Done count users: the first Init subscribes and scans, the last
 * Done unsubscribes and frees. Records live in low memory and pass from a card to the retired
 * lists, where they stay readable until that last Done.
 */
#include "core_interface.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "card_state.h"
#include "low_memory.h"
#include "shared/card_control_wire.h"
#include "shared/card_property_wire.h"
#include "shared/drv_notification.h"
#include "windows.h"

namespace qcif {
namespace {

// The class of the cards' control device interfaces.
// {77B07877-B274-4EB8-A50A-C65B89898459}
GUID ControlInterfaceClass = {0x77B07877, 0xB274, 0x4EB8, {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};

// The low byte comes first in memory, so 51 43 49 46 spells the letters in reading order.
constexpr uint32_t kCardHeader = 0x46494351;  // "QCIF", the header of every card record
constexpr uint32_t kNtfyHeader = 0x5946544E;  // "NTFY"

std::vector<std::u16string> InterfaceLinks(ULONG flags) {
    ULONG length = 0;
    if (CM_Get_Device_Interface_List_SizeW(&length, &ControlInterfaceClass, nullptr, flags) != CR_SUCCESS) return {};
    std::u16string list(length, u'\0');
    if (CM_Get_Device_Interface_ListW(&ControlInterfaceClass, nullptr, list.data(), length, flags) != CR_SUCCESS)
        return {};
    std::vector<std::u16string> links;
    // The list is a run of null-terminated strings closed by an empty one. For A 0 B 0 0, `at`
    // takes the values 0, 2 and 4 and stops at the closing null, giving two links.
    for (size_t at = 0; at < list.size() && list[at];) {
        const size_t end = list.find(u'\0', at);
        links.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return links;
}

bool SameLink(const std::u16string& a, const std::u16string& b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // Only ASCII letters are folded: 'a' (0x61) becomes 'A' (0x41).
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
               return fold(x) == fold(y);
           });
}

void CopyText(char* to, size_t room, const std::string& text) {
    // room must be at least 1, since room - 1 would wrap at zero. A room of 8 takes up to 7
    // characters and the null.
    const size_t bytes = std::min(text.size(), room - 1);
    std::memcpy(to, text.data(), bytes);
    to[bytes] = 0;
}

QCIF_CARD_INFO InfoOf(const TCardIfc& record) {
    QCIF_CARD_INFO info{};
    // The record's name carries its length in front; the copy is null-terminated instead, by the
    // zeroed byte that the limit leaves behind the text.
    const size_t name_bytes = std::min<size_t>(record.Name[0], sizeof info.Name - 1);
    std::memcpy(info.Name, record.Name + 1, name_bytes);
    info.ProductInfo = record.ProductInfo;
    info.InitInfo = record.InitInfo;
    info.ClockMode = record.ClockMode;
    info.Samplerate = record.Samplerate;
    return info;
}

}  // namespace

TCardIfc* NewCardRecord(const std::string& name) {
    TCardIfc* record = NewLow<TCardIfc>();
    if (!record) return nullptr;
    record->Header = kCardHeader;
    // The length has to fit in one byte: of a 300-byte name the first 255 bytes are kept.
    const size_t name_bytes = std::min<size_t>(name.size(), 255);
    record->Name[0] = uint8_t(name_bytes);
    std::memcpy(record->Name + 1, name.data(), name_bytes);
    return record;
}

// A process loads its own copy of a library: the module is loaded once for
// the machine, so each process gets its own state. The states go when the
// module unloads (after qcif_Done no notification reaches them any more).
CoreInterface& CoreInterface::Instance() {
    static std::mutex lock;
    static std::map<DWORD, std::unique_ptr<CoreInterface>> by_process;
    std::lock_guard guard(lock);
    std::unique_ptr<CoreInterface>& library = by_process[GetCurrentProcessId()];
    // The map owns the object through a pointer and no entry is erased here, so the returned
    // reference stays good after the guard is released.
    if (!library) library = std::make_unique<CoreInterface>();
    return *library;
}

uint32_t CoreInterface::Init(uint32_t* version) {
    if (!version) return qcif_res_InvalidParameter;
    std::lock_guard guard(lock_);
    if (users_++ == 0) {
        closing_ = false;
        CM_NOTIFY_FILTER filter{};
        filter.cbSize = sizeof filter;
        filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
        filter.u.DeviceInterface.ClassGuid = ControlInterfaceClass;
        CM_NOTIFY_FILTER starts{};
        starts.cbSize = sizeof starts;
        starts.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE;
        starts.Flags = CM_NOTIFY_FILTER_FLAG_ALL_DEVICE_INSTANCES;
        // Registered before the scan below, so that a card arriving in between is not missed: its
        // callback waits for the lock, and Evaluate passes over a card already published. If
        // either registration fails, the first is undone and the user count goes back, so a later
        // Init tries again.
        if (CM_Register_Notification(&filter, this, OnInterface, &interfaces_) != CR_SUCCESS ||
            CM_Register_Notification(&starts, this, OnDeviceStarted, &starts_) != CR_SUCCESS) {
            if (interfaces_) CM_Unregister_Notification(interfaces_);
            interfaces_ = nullptr;
            --users_;
            return qcif_res_CommonError;
        }
        for (const std::u16string& link : InterfaceLinks(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES)) Evaluate(link);
        SubscribeDspDevices();
    }
    *version = QcifVersion;
    return qcif_res_Success;
}

void CoreInterface::Done() {
    std::vector<HCMNOTIFICATION> notifications;
    int dsp_subscription = 0;
    {
        std::lock_guard guard(lock_);
        if (users_ == 0 || --users_ > 0) return;
        // A callback that was waiting for the lock sees this when it gets in and returns without
        // touching the cards.
        closing_ = true;
        notifications = {interfaces_, starts_};
        interfaces_ = starts_ = nullptr;
        dsp_subscription = dsp_subscription_;
        dsp_subscription_ = 0;
        for (auto& card : cards_) {
            // Moved out of the card so that Retire, which runs under the lock further down, does
            // not unregister it a second time.
            notifications.push_back(card->events);
            card->events = nullptr;
        }
    }
    // Outside the lock: a callback running now may be waiting for it, and
    // unregistering waits for that callback.
    for (HCMNOTIFICATION notification : notifications)
        if (notification) CM_Unregister_Notification(notification);
    if (dsp_subscription) sim::hw::UnsubscribeDspDevices(dsp_subscription);
    std::lock_guard guard(lock_);
    // Retire hands the records and handle pairs to the retired lists, so the loops below free them
    // together with those of cards removed earlier. Clients get no removal event here, and record
    // pointers they kept are invalid afterwards.
    for (auto& card : cards_) Retire(*card);
    cards_.clear();
    for (TCardIfc* record : retired_records_) DeleteLow(record);
    for (HNTFY_NAME* ntfy : retired_ntfy_) DeleteLow(ntfy);
    retired_records_.clear();
    retired_ntfy_.clear();
    clients_.clear();
}

uint32_t CoreInterface::Register(QCIF_CALLBACK callback, void* user, uint32_t flag) {
    if (!callback) return qcif_res_InvalidParameter;
    std::lock_guard guard(lock_);
    if (users_ == 0) return qcif_res_CommonError;
    for (const Client& client : clients_)
        if (client.callback == callback && client.user == user) return qcif_res_CallbackAlreadyRegistered;
    clients_.push_back({callback, user, flag});
    // A copy, because a callback may register or unregister clients and so move the elements of
    // clients_. Only the new client is told of the cards already published.
    const Client client = clients_.back();
    for (auto& card : cards_)
        if (card->record) Deliver(*card, qcif_ev_CardAdded, &client);
    return qcif_res_Success;
}

void CoreInterface::Unregister(QCIF_CALLBACK callback, void* user) {
    // Deliveries hold the same lock, so a call from another thread waits until a running callback
    // has returned.
    std::lock_guard guard(lock_);
    std::erase_if(clients_, [&](const Client& c) { return c.callback == callback && c.user == user; });
}

void CoreInterface::HwAvailable(TCardIfc* record) {
    std::lock_guard guard(lock_);
    // Only passes the event on; the record is not changed. A null or retired record is ignored.
    if (Card* card = FindRecord(record)) Deliver(*card, qcif_ev_CardAvailable);
}

void CoreInterface::HwUnavailable(TCardIfc* record) {
    std::lock_guard guard(lock_);
    if (Card* card = FindRecord(record)) Deliver(*card, qcif_ev_CardUnavailable);
}

DWORD CALLBACK CoreInterface::OnInterface(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                          PCM_NOTIFY_EVENT_DATA data, DWORD) {
    auto* self = static_cast<CoreInterface*>(context);
    std::lock_guard guard(self->lock_);
    if (self->closing_) return ERROR_SUCCESS;
    const std::u16string link = data->u.DeviceInterface.SymbolicLink;
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL) self->Arrived(link);
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) self->Removed(link);
    return ERROR_SUCCESS;
}

DWORD CALLBACK CoreInterface::OnDeviceStarted(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                              PCM_NOTIFY_EVENT_DATA, DWORD) {
    auto* self = static_cast<CoreInterface*>(context);
    std::lock_guard guard(self->lock_);
    // A card that Evaluate passed over as unknown gets another look whenever a device starts.
    if (!self->closing_ && action == CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED) self->EvaluateAll();
    return ERROR_SUCCESS;
}

DWORD CALLBACK CoreInterface::OnCardEvent(HCMNOTIFICATION events, PVOID context, CM_NOTIFY_ACTION action,
                                          PCM_NOTIFY_EVENT_DATA data, DWORD size) {
    auto* self = static_cast<CoreInterface*>(context);
    if (action != CM_NOTIFY_ACTION_DEVICECUSTOMEVENT || !data) return ERROR_SUCCESS;
    // The driver's record: custom data word 0, then Kind and Value.
    constexpr size_t kData = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceHandle.Data);
    // Both sizes are checked: DataSize is what the event states, size is what was really passed
    // in. The three 32-bit words read below need 12 bytes.
    if (!(data->u.DeviceHandle.EventGuid == DrvCustomNotificationEvent) || data->u.DeviceHandle.DataSize < 12 ||
        size < kData + 12)
        return ERROR_SUCCESS;
    uint32_t words[3];
    std::memcpy(words, data->u.DeviceHandle.Data, sizeof words);
    std::lock_guard guard(self->lock_);
    if (!self->closing_) self->CustomEvent(events, words[1], words[2]);
    return ERROR_SUCCESS;
}

void CoreInterface::EvaluateAll() {
    for (const std::u16string& link : InterfaceLinks(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES)) Evaluate(link);
}

// Publishes the card behind a link once there is something to report: reads its State key, looks
// up whether its interface is enabled, builds the record and handle pair, and announces the card.
// It may be called repeatedly for the same link, which is why the scans and notifications need not
// be coordinated.
void CoreInterface::Evaluate(const std::u16string& link) {
    Card* known = Find(link);
    if (known && known->record) return;  // published: only its removal changes that
    const auto state = ReadDriverState(link);
    if (!state) return;
    bool enabled = false;
    // The list of present interfaces holds only enabled ones, while the scans also list disabled
    // ones; a link missing here therefore counts as disabled.
    for (const std::u16string& present : InterfaceLinks(CM_GET_DEVICE_INTERFACE_LIST_PRESENT))
        enabled = enabled || SameLink(present, link);
    const QCIF_CARD_INIT_STATE init_state = StateOf(*state, enabled);
    if (init_state == qcif_cis_Unknown) return;  // still being started, or nothing to report

    // An entry that is known but has no record comes from an earlier allocation failure and is
    // used again.
    if (!known) {
        cards_.push_back(std::make_unique<Card>());
        known = cards_.back().get();
        known->link = link;
    }
    Card& card = *known;
    card.record = NewCardRecord(state->name);
    card.ntfy = NewLow<HNTFY_NAME>();
    if (!card.record || !card.ntfy) {
        DeleteLow(card.record);
        DeleteLow(card.ntfy);
        card.record = nullptr;
        card.ntfy = nullptr;
        return;
    }
    card.ntfy->Header = kNtfyHeader;
    if (enabled) {
        // Share mode 0 asks for exclusive use of the device. If the open fails, the card is still
        // published, but without handle, notification and clock values; the invalid handle becomes
        // null so that later tests of card.file work.
        card.file = CreateFileW(link.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (card.file == INVALID_HANDLE_VALUE) card.file = nullptr;
    }
    if (card.file) {
        card.ntfy->hFile = HandleToULong(card.file);
        CM_NOTIFY_FILTER filter{};
        filter.cbSize = sizeof filter;
        filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
        filter.u.DeviceHandle.hTarget = card.file;
        if (CM_Register_Notification(&filter, this, OnCardEvent, &card.events) != CR_SUCCESS) card.events = nullptr;
        card.ntfy->hNtfy = HandleToULong(card.events);
    }

    TCardIfc& record = *card.record;
    record.Ntfy = LowAddress(card.ntfy);
    record.CardId = state->card_id;
    record.ProductInfo = state->product;
    record.InitInfo.State = init_state;
    record.InitInfo.StateMajor = state->major;
    record.InitInfo.StateMinor = state->minor;
    CopyText(record.InitInfo.StateMsg, sizeof record.InitInfo.StateMsg, state->message);
    record.InitInfo.Stage = int32_t(state->stage);
    // Done before the event, so that the information sent with it already holds the clock mode and
    // rate.
    ReadClock(card);
    Deliver(card, qcif_ev_CardAdded);
}

// The hardware clock mode and the current source's rate, from the card's
// clock states (nothing when the card cannot answer).
void CoreInterface::ReadClock(Card& card) {
    if (!card.file) return;
    CardProperty::RequestHeader request{pid_ClkSrc_GetStates};
    struct {
        CardProperty::ReplyHeader header;
        TClkSrcStates states;
    } reply{};
    DWORD returned = 0;
    // A reply shorter than the whole structure is refused, since the states behind the header
    // would not be filled in.
    if (!DeviceIoControl(card.file, IOCTL_CARD_GET_PROPERTY, &request, sizeof request, &reply, sizeof reply, &returned,
                         nullptr) ||
        returned < sizeof reply || reply.header.Result != pr_Ok)
        return;
    card.record->ClockMode = uint32_t(reply.states.Cm);
    // Current comes from the driver and is used as an index, so it is checked first; out of range,
    // the rate is left alone. A nonzero Info wins over Rate: 96000 and 48000 give 96000, 0 and
    // 48000 give 48000.
    if (reply.states.Current < uint32_t(kClkSrcStateEntries)) {
        const ClkSrcStateEntry& current = reply.states.States[reply.states.Current];
        card.record->Samplerate = current.Info ? current.Info : current.Rate;
    }
}

// A card reported as failed comes back: its device is being added again,
// so the failed card goes and the new one is judged afresh.
void CoreInterface::Arrived(const std::u16string& link) {
    Card* card = Find(link);
    // A published card with an open handle is kept, and Evaluate then returns at once for it.
    if (card && card->record && !card->file) {
        Drop(*card);
    }
    Evaluate(link);
}

void CoreInterface::Removed(const std::u16string& link) {
    Card* card = Find(link);
    // Dropped whatever its state was. With the interface disabled StateOf can only give failed or
    // unknown, so the Evaluate below publishes a new record for a failed start alone.
    if (card && card->record) {
        Drop(*card);
    }
    Evaluate(link);  // a start that failed leaves the card failed
}

void CoreInterface::CustomEvent(HCMNOTIFICATION events, uint32_t kind, uint32_t value) {
    for (auto& card : cards_) {
        // The notification handle tells which card the event belongs to. The record is updated
        // before Deliver, which copies its information from there; other kinds are ignored.
        if (!card->record || card->events != events) continue;
        if (kind == dnk_SampleRateChanged) {
            card->record->Samplerate = value;
            Deliver(*card, qcif_ev_SampleRateChanged);
        } else if (kind == dnk_ClockModeChanged) {
            card->record->ClockMode = value;
            Deliver(*card, qcif_ev_ClockModeChanged);
        }
    }
}

CoreInterface::Card* CoreInterface::Find(const std::u16string& link) {
    for (auto& card : cards_)
        if (SameLink(card->link, link)) return card.get();
    return nullptr;
}

// Only a record of a card the library holds is used.
CoreInterface::Card* CoreInterface::FindRecord(const TCardIfc* record) {
    if (!record) return nullptr;
    for (auto& card : cards_)
        if (card->record == record) return card.get();
    return nullptr;
}

// The card must have a record, as its information is copied from it. The client list is copied
// too, so a callback may register or unregister without disturbing the loop; such changes count
// from the next event on.
void CoreInterface::Deliver(Card& card, uint32_t event, const Client* only, std::optional<uint32_t> value) {
    const std::vector<Client> clients = only ? std::vector<Client>{*only} : clients_;
    QCIF_CARD_INFO info = InfoOf(*card.record);
    // A rate of 48000 (0xBB80) puts the bytes 80 BB 00 00 at the start of the information. Only
    // this copy changes; the record keeps its name.
    if (value) std::memcpy(&info, &*value, sizeof *value);
    for (const Client& client : clients) client.callback(client.user, card.record, event, info);
}

// The card's handle and notification go; its record and handle pair stay
// until qcif_Done.
void CoreInterface::Retire(Card& card) {
    // Taken out of the map first, so that new memory accesses no longer find the device. One
    // already running holds its own shared pointer and can finish.
    if (card.dsp) ForgetDsp(card.record);
    card.dsp = nullptr;
    // The notification refers to the file handle, so it goes before the handle is closed.
    if (card.events) CM_Unregister_Notification(card.events);
    if (card.file) CloseHandle(card.file);
    card.events = nullptr;
    card.file = nullptr;
    if (card.ntfy) {
        // A client that still holds the record reads zero here instead of a closed handle, whose
        // number the system may give out again.
        card.ntfy->hFile = 0;
        card.ntfy->hNtfy = 0;
        retired_ntfy_.push_back(card.ntfy);
    }
    if (card.record) retired_records_.push_back(card.record);
    card.ntfy = nullptr;
    card.record = nullptr;
}

// A published card goes: its clients see event 2, then it is retired and
// leaves the list (`card` is gone afterwards).
void CoreInterface::Drop(Card& card) {
    // Sent while the handles are still open and the record still belongs to the card, because
    // Retire clears the pointer that Deliver reads.
    Deliver(card, qcif_ev_CardRemoved);
    Retire(card);
    std::erase_if(cards_, [&](const std::unique_ptr<Card>& c) { return c.get() == &card; });
}

}  // namespace qcif
