// Clock entries of a device context: the list of clock sources an ASIO host
// sees, the host's choice of one turned into edits of the context's
// settings copies, the clock set-up when devices are claimed and the clock
// that paces the context.
//
// A clock source is listed from what the card core's source rows carry:
// Descriptor[0] and Descriptor[1] are its unsynced and synced entry ids (255
// never listed, 254 always), the first name field names the unsynced
// variant and the second the synced one (each falls back on the other when
// empty), Synced (the settings entry) gives the primary variant, a source
// with both names offers both variants, and a source whose two ids are both
// 255 is hidden.
//
// Contract: PASSIVE_LEVEL. Selection and set-up run under the context mutex;
// SetupContextClocks takes the driver mutex inside it for the trial opens.
#include "card/card_life.h"
#include "channel/channel.h"
#include "clock/clock.h"
#include "clock/clock_rate.h"
#include "nt/asio/asio.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/dispatch.h"
#include "os/os.h"
#include "settings/settings.h"

namespace {

// Name of entry 0, which has no source: selecting it puts the driver's own settings back into the
// context's copies instead of choosing a clock. BuildClockEntries copies it with its terminator
// into the 32-character entry name, so a longer text must still fit there.
constexpr char ManagerEntryName[] = "Nixora Manager Clock Setup";
constexpr ULONG NeverListed = 255;
// An entry id other than these two is compared with the group numbers of the context's channels in
// AddVariant; 254 skips that comparison.
constexpr ULONG AlwaysListed = 254;
constexpr ULONG PrefixedCards = 4;
// Upper bound of one build: the manager entry, two variants each of the first card's internal and
// sync-bus sources, then two variants of every source of every card. The pointer array is
// allocated at this size once, so NewEntry never has to grow it.
constexpr ULONG MaxClockEntries = 1 + 2 * 2 + MaxCards * kClockSourceCount * 2;
constexpr ULONG ClockSourceListRecord = sizeof(ULONG) + 32;  // index, then name

bool IsMember(const AsioDeviceContext* context, const CardObject* card) {
    for (ULONG i = 0; i < context->MemberCount; ++i)
        if (context->Members[i] == card) return true;
    return false;
}

// ---- what a source offers ----

ULONG EntryId(const ClockSource* source, ULONG variant) { return source->Descriptor[variant ? 1 : 0]; }
// A source with just one id of 255 is not hidden; AddVariant then drops only the variant that
// carries the 255.
bool Hidden(const ClockSource* source) {
    return EntryId(source, 0) == NeverListed && EntryId(source, 1) == NeverListed;
}
bool OffersBoth(const ClockSource* source) { return source->Name[0][0] && source->Name[1][0]; }
const WCHAR* VariantName(const ClockSource* source, ULONG variant) {
    const WCHAR* own = source->Name[variant ? 1 : 0];
    return own[0] ? own : source->Name[variant ? 0 : 1];
}

// Appends at *length and keeps the name terminated after every call. One byte stays reserved for
// the terminator, so at most 31 characters fit and the rest is cut off; a character outside ASCII
// becomes '?'. After the 7 characters of "Card 1 ", 24 are left for the source's name.
void AppendName(char (&name)[32], ULONG* length, const WCHAR* text) {
    for (; *text && *length + 1 < sizeof name; ++text) name[(*length)++] = *text < 0x80 ? char(*text) : '?';
    name[*length] = 0;
}

// The current entry changes under the context's spin lock as well, so that
// the clock-event path can read the master clock without the context mutex.
void SetCurrentEntry(AsioDeviceContext* context, AsioClockEntry* entry) {
    // A context whose creation failed may have no lock when FreeContextParts gets here through
    // FreeClockEntries. It is not in the context list at that point, so no clock event can be
    // reading the entry.
    if (!context->Lock) {
        context->CurrentEntry = entry;
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(context->Lock, &irql);
    context->CurrentEntry = entry;
    KeReleaseSpinLock(context->Lock, irql);
}

// Frees the first count entries and then the array, and clears the caller's pointer, so a second
// call does nothing.
void FreeEntryArray(AsioClockEntry*** entries, ULONG count) {
    if (!*entries) return;
    for (ULONG i = 0; i < count; ++i)
        if ((*entries)[i]) ExFreePoolWithTag((*entries)[i], TagSmall);
    ExFreePoolWithTag(*entries, TagSmall);
    *entries = nullptr;
}

// Appends a zeroed entry whose Index equals its position in the array. Selection relies on that:
// the client's list stores Index and later uses it as a subscript. Returns null when the array is
// full or the allocation fails, with the count unchanged.
AsioClockEntry* NewEntry(AsioDeviceContext* context, ClockSource* source, ULONG variant) {
    if (context->ClockEntryCount >= MaxClockEntries) return nullptr;
    auto* entry = static_cast<AsioClockEntry*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioClockEntry), TagSmall));
    if (!entry) return nullptr;
    RtlZeroMemory(entry, sizeof *entry);
    entry->Index = context->ClockEntryCount;
    entry->Source = source;
    entry->Variant = variant;
    context->ClockEntries[context->ClockEntryCount++] = entry;
    return entry;
}

bool Listed(const AsioDeviceContext* context, const ClockSource* source, ULONG variant) {
    for (ULONG i = 0; i < context->ClockEntryCount; ++i)
        if (context->ClockEntries[i]->Source == source && context->ClockEntries[i]->Variant == variant) return true;
    return false;
}

// Adds the entry of one variant of a source when the listing rules let it
// in; false only when memory ran out.
bool AddVariant(AsioDeviceContext* context, ClockSource* source, ULONG variant) {
    // Two flags of the context thin out the list: the first unsynced entry added is the only one,
    // whichever card it comes from, and the sync bus appears once, in one variant. A sync-bus
    // source with both names thus gets its primary variant, and the other only if the primary was
    // not listed.
    const bool sync_bus = source->Id == ClockSyncBus;
    if (!variant && context->UnsyncedListed) return true;
    if (sync_bus && context->SyncBusListed) return true;
    const ULONG id = EntryId(source, variant);
    if (id == NeverListed) return true;
    if (id != AlwaysListed) {
        // An id equal to the group number of one of the context's own channels leaves the variant
        // out. With id 3 and a claimed channel in group 3, nothing is added and the result is
        // still true. This is why the channels must be stored before the entries are built.
        for (ULONG i = 0; i < context->ChannelCount; ++i) {
            const Channel* channel = context->Channels[i];
            if (channel && channel->Group && channel->Group->GroupNumber == id) return true;
        }
    }
    // The first card's sources come twice in the walk; list each once.
    if (Listed(context, source, variant)) return true;

    AsioClockEntry* entry = NewEntry(context, source, variant);
    if (!entry) return false;
    ULONG length = 0;
    const CardObject* card = source->Card;
    // Only synced entries are told apart by card, and only when there are at least two cards. Card
    // number 0 shows as "Card 1 ", number 3 as "Card 4 "; higher numbers get no prefix.
    if (variant && !sync_bus && g_CardObjectCount >= 2 && card && card->CardNumber < PrefixedCards) {
        const WCHAR prefix[] = {u'C', u'a', u'r', u'd', u' ', WCHAR(u'1' + card->CardNumber), u' ', 0};
        AppendName(entry->Name, &length, prefix);
    }
    AppendName(entry->Name, &length, VariantName(source, variant));
    if (!variant) context->UnsyncedListed = 1;
    if (sync_bus) context->SyncBusListed = 1;
    return true;
}

// Offers the variant in use first, so it comes earlier in the list and has first claim on the
// flags in AddVariant. With Synced set the order is variant 1, then 0. A null source counts as
// success, since a card need not have every source.
bool AddSource(AsioDeviceContext* context, ClockSource* source) {
    if (!source) return true;
    const ULONG primary = source->Synced ? 1 : 0;
    if (!AddVariant(context, source, primary)) return false;
    return !OffersBoth(source) || AddVariant(context, source, primary ^ 1);
}

// ---- selection ----

struct CardsToApply {
    ULONG Count;
    CardObject* Cards[MaxCards];
    void Add(CardObject* card) {
        for (ULONG i = 0; i < Count; ++i)
            if (Cards[i] == card) return;
        if (card && Count < MaxCards) Cards[Count++] = card;
    }
};

// Overwrites the context's copy with the driver's table entry, which discards the edits earlier
// selections made in it. Without a card or a table entry the copy stays as it is.
void RefreshCopy(TCardConfig* copies, const CardObject* card) {
    const TCardConfig* table = card ? CardSettingsEntry(card->CardNumber) : nullptr;
    if (table && card->CardNumber < MaxCards) copies[card->CardNumber] = *table;
}

// Edits only the settings copies and the current entry; nothing reaches a card until the caller
// passes the collected cards to ApplyCards. Each failing check comes before the first edit, so a
// return of 0 leaves the copies and the current entry untouched, though the card set may already
// be filled.
ULONG SelectClockEntry(AsioDeviceContext* context, ULONG index, TCardConfig* copies, CardsToApply* cards) {
    if (index >= context->ClockEntryCount || !context->ClockEntries) return 0;
    AsioClockEntry* entry = context->ClockEntries[index];
    // An entry whose card left has no source; only entry 0 stands for none.
    if (!entry || (!entry->Source && entry->Index != 0)) return 0;
    cards->Count = 0;
    for (ULONG i = 0; i < context->MemberCount; ++i) cards->Add(context->Members[i]);

    if (!entry->Source) {
        for (ULONG i = 0; i < context->MemberCount; ++i) RefreshCopy(copies, context->Members[i]);
        AsioClockEntry* previous = context->CurrentEntry;
        CardObject* previous_card = previous && previous->Source ? previous->Source->Card : nullptr;
        // Selecting a source on a card outside the context changed that card's copy as well. It is
        // not among the members, so it has to be restored and queued for applying separately.
        if (previous_card && !IsMember(context, previous_card)) {
            RefreshCopy(copies, previous_card);
            cards->Add(previous_card);
        }
        SetCurrentEntry(context, entry);
        return 1;
    }

    ClockSource* source = entry->Source;
    CardObject* card = source->Card;
    if (!card || card->CardNumber >= MaxCards) return 0;
    TCardConfig& own = copies[card->CardNumber];
    own.ClkSrcCfg[source->Id].Synced = entry->Variant ? TRUE : FALSE;
    if (source->Id != ClockSyncBus) {
        // The clock must travel over the sync bus when the context spans cards or the source sits
        // on a card outside it. With members A and B and a source on A, A becomes bus master
        // driving that source and B gives up the master role. A lone member using its own source
        // needs none of this; the channel loop below sets its preference.
        if (context->MemberCount >= 2 || !IsMember(context, card)) {
            own.SyncBusMaster = TRUE;
            own.SyncBusClock = source->Id;
            own.ClkNodeCfg[0].idPrefCsrc = int32_t(source->Id);
            own.ClkNodeCfg[0].ClockSwitchMode = _csmNoAuto;
            for (ULONG i = 0; i < context->MemberCount; ++i)
                if (context->Members[i] != card && context->Members[i]->CardNumber < MaxCards)
                    copies[context->Members[i]->CardNumber].SyncBusMaster = FALSE;
            // Matters for a card outside the context; a member is in the set already and is not
            // added twice.
            cards->Add(card);
        }
    } else {
        // When the bus itself is the source, no member may drive it, so all of them give up the
        // master role.
        for (ULONG i = 0; i < context->MemberCount; ++i)
            if (context->Members[i]->CardNumber < MaxCards)
                copies[context->Members[i]->CardNumber].SyncBusMaster = FALSE;
    }
    for (ULONG i = 0; i < context->ChannelCount; ++i) {
        const Channel* channel = context->Channels[i];
        const CardObject* owner = channel ? channel->Card : nullptr;
        if (!owner || owner->CardNumber >= MaxCards) continue;
        if (owner->Domain && !owner->Domain->MaySwitch) continue;  // a user asked for a fixed source
        TCardConfig& copy = copies[owner->CardNumber];
        // A channel's card that owns the source prefers it directly; the others follow the sync
        // bus. In the example of A and B, A gets the source's id and B gets ClockSyncBus. Several
        // channels on one card write the same values again.
        copy.ClkNodeCfg[0].idPrefCsrc = int32_t(owner == card ? source->Id : ClockSyncBus);
        copy.ClkNodeCfg[0].ClockSwitchMode = _csmNoAuto;
    }
    SetCurrentEntry(context, entry);
    return 1;
}

// Writes the edited copies to the cards. The copies are indexed by card number, not by position in
// the set, hence the range check for each card.
void ApplyCards(AsioDeviceContext* context, const CardsToApply& cards) {
    for (ULONG i = 0; i < cards.Count; ++i)
        if (cards.Cards[i]->CardNumber < MaxCards)
            CardApplyClockSettings(cards.Cards[i], &context->Settings[cards.Cards[i]->CardNumber]);
}

// The context's channels on a card.
ULONG ChannelsOn(const AsioDeviceContext* context, const CardObject* card) {
    ULONG count = 0;
    for (ULONG i = 0; i < context->ChannelCount; ++i)
        if (context->Channels[i] && context->Channels[i]->Card == card) ++count;
    return count;
}

// Whether another context of the list holds the sync-bus role.
bool SyncBusRoleTaken(const AsioDeviceContext* context) {
    bool taken = false;
    for (auto* other = static_cast<AsioDeviceContext*>(ListFirstRef(g_AsioContextList)); other;) {
        // The walk goes on after a hit: each step takes a reference on the next context before
        // dropping the current one, and an early return would keep a reference that nobody
        // releases.
        taken = taken || (other != context && other->SyncBusRole);
        auto* next = static_cast<AsioDeviceContext*>(ListNextRef(g_AsioContextList, other));
        ListReleaseItem(g_AsioContextList, other);
        other = next;
    }
    return taken;
}

// Start/stop modes of the member cards: a card shared with other streams
// runs on its own (_Autonom), one the context has wholly starts with the
// context (_Synchron), and with the sync-bus role free such cards start
// together from the sync bus (_SyncBus).
void SetStartStopModes(AsioDeviceContext* context) {
    TStartStopMode modes[MaxCards] = {};
    for (ULONG i = 0; i < context->MemberCount; ++i) {
        CardObject* card = context->Members[i];
        DmaTransport* transport = card->Transport;
        const ULONG own = ChannelsOn(context, card);
        // With 8 members on the transport and 2 of them in this context, the card is shared and
        // gets _Autonom; with all 8 here and nothing attached it gets _Synchron. A card without a
        // transport counts as wholly owned.
        modes[i] = transport && (transport->AttachedCount > 0 || own < transport->MemberCount) ? _Autonom : _Synchron;
    }
    const bool spans = context->MemberCount >= 2;
    if ((g_CardObjectCount == 1 || spans) && !SyncBusRoleTaken(context)) {
        // A context over several cards puts all of them on the sync bus, shared ones too, since
        // they must start together. On a single-card system a shared card keeps _Autonom.
        for (ULONG i = 0; i < context->MemberCount; ++i)
            if (spans || modes[i] == _Synchron) modes[i] = _SyncBus;
        context->SyncBusRole = 1;
    }
    for (ULONG i = 0; i < context->MemberCount; ++i) {
        CardObject* card = context->Members[i];
        if (card->CardNumber < MaxCards) context->Settings[card->CardNumber].CounterCfg[0].StartStopMode = modes[i];
        TransportSetStartStopMode(card, modes[i]);
        // Only a _Synchron card has this context as its start owner. In the other modes the owner
        // is cleared only if it is this context, so another context's ownership survives.
        if (modes[i] == _Synchron)
            card->Clock.SyncStartOwner = context;
        else if (card->Clock.SyncStartOwner == context)
            card->Clock.SyncStartOwner = nullptr;
    }
}

}  // namespace

void FreeClockEntries(AsioDeviceContext* context) {
    if (!context) return;
    // A context that goes (or rebuilds its clocks) owns no card's start.
    CardInstance* cursor;
    // All cards are walked, not just the members: when SetupContextClocks rebuilds the entries,
    // Members already holds the new claim and would miss a card of the previous one.
    for (CardObject* card = FirstCard(&cursor); card; card = NextCard(&cursor))
        if (card->Clock.SyncStartOwner == context) card->Clock.SyncStartOwner = nullptr;
    AsioClockEntry** entries = context->ClockEntries;
    const ULONG count = context->ClockEntryCount;
    // The current entry is cleared under the spin lock before any entry is freed; otherwise a
    // clock event could read the master clock through freed memory. Resetting the two listing
    // flags below lets the next build list those variants again.
    SetCurrentEntry(context, nullptr);
    context->ClockEntries = nullptr;
    context->ClockEntryCount = 0;
    context->UnsyncedListed = context->SyncBusListed = 0;
    FreeEntryArray(&entries, count);
}

// Rebuilds the whole list and makes entry 0 current. It is all or nothing: a failure part way
// frees what was made and returns 0. With no card present, the manager entry alone is a valid
// list.
ULONG BuildClockEntries(AsioDeviceContext* context) {
    PAGED_CODE();
    if (!context) return 0;
    FreeClockEntries(context);
    context->ClockEntries = static_cast<AsioClockEntry**>(
        ExAllocatePoolWithTag(NonPagedPoolNx, MaxClockEntries * sizeof(AsioClockEntry*), TagSmall));
    if (!context->ClockEntries) return 0;
    RtlZeroMemory(context->ClockEntries, MaxClockEntries * sizeof(AsioClockEntry*));

    bool made = false;
    if (AsioClockEntry* manager = NewEntry(context, nullptr, 0)) {
        RtlCopyMemory(manager->Name, ManagerEntryName, sizeof ManagerEntryName);
        CardInstance* cursor;
        // The internal and sync-bus sources of the first member, or of the first card if nothing
        // is claimed yet, go ahead of the full walk. That gives them first claim on the single
        // unsynced and the single sync-bus entry.
        CardObject* first = context->MemberCount ? context->Members[0] : FirstCard(&cursor);
        made = !first || (AddSource(context, first->ClockSources[ClockInternal]) &&
                          AddSource(context, first->ClockSources[ClockSyncBus]));
        for (CardObject* card = FirstCard(&cursor); made && card; card = NextCard(&cursor))
            for (ULONG id = 0; made && id < card->ClockSourceCount && id < ULONG(kClockSourceCount); ++id)
                if (ClockSource* source = card->ClockSources[id]; source && !Hidden(source))
                    made = AddSource(context, source);
    }
    if (!made) {
        FreeClockEntries(context);
        return 0;
    }
    SetCurrentEntry(context, context->ClockEntries[0]);
    return 1;
}

// Takes a snapshot of the context's entries for the client, which the two request handlers use for
// ranges and names. The old snapshot goes first, so after any error the client has no list rather
// than a stale one.
ULONG BuildClockSourceList(AsioClient* client) {
    PAGED_CODE();
    if (!client) return AsioErrInvalidHandle;
    FreeClockSourceList(client);
    AsioDeviceContext* context = client->Context;
    if (!context || context->ClockEntryCount == 0) return AsioErrNothingToDo;
    const ULONG count = context->ClockEntryCount;
    // One block holds all indices followed by all names. For 3 entries it is 3 * 36 = 108 bytes,
    // with the names starting at offset 12.
    auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, count * ClockSourceListRecord, TagSmall));
    if (!block) return AsioErrNoMemory;
    RtlZeroMemory(block, count * ClockSourceListRecord);
    client->ClockEntryIndices = reinterpret_cast<PULONG>(block);
    client->ClockEntryNames = reinterpret_cast<char(*)[32]>(block + count * sizeof(ULONG));
    for (ULONG i = 0; i < count; ++i) {
        client->ClockEntryIndices[i] = context->ClockEntries[i]->Index;
        RtlCopyMemory(client->ClockEntryNames[i], context->ClockEntries[i]->Name, 32);
    }
    client->ClockEntryCount = count;
    return AsioOk;
}

void FreeClockSourceList(AsioClient* client) {
    if (!client) return;
    // The names lie in the same block as the indices, so this one call frees both.
    if (client->ClockEntryIndices) ExFreePoolWithTag(client->ClockEntryIndices, TagSmall);
    client->ClockEntryIndices = nullptr;
    client->ClockEntryNames = nullptr;
    client->ClockEntryCount = 0;
}

// Records the claimed channels and their cards, rebuilds the entries, selects and applies a clock,
// sets the start modes and finally tries to open each channel. The order matters: the entries
// depend on the channels, and the rate is read only once the settings are applied. Returns 1 on
// success, otherwise a channel error code.
LONG SetupContextClocks(AsioDeviceContext* context, LONG preferred, ULONG count, Channel* const* channels) {
    PAGED_CODE();
    if (!context || !channels) return ChannelNoConverter;
    OsMutexScope lock(context->Mutex);
    // The clock entries name every card's sources and the selection applies
    // settings to a card the claim may not hold: under the driver mutex,
    // which a leaving card goes under.
    DriverMutexScope driver;
    // Each claimed channel counts as a pair of ASIO channels: with 8 inputs and 8 outputs the
    // limit is 8, and a count of 9 is refused. The array size is a second limit.
    const ULONG pairs = (ULONG(g_AsioInputChannels) + ULONG(g_AsioOutputChannels)) / 2;
    if (count == 0 || count > pairs || count > ARRAYSIZE(context->Channels)) return ChannelNoConverter;

    context->MemberCount = 0;
    for (ULONG i = 0; i < count; ++i) {
        CardObject* card = channels[i] ? channels[i]->Card : nullptr;
        if (!card) return ChannelNoConverter;
        // Several channels on one card make it a member once; members keep the order in which
        // their cards first appear.
        if (!IsMember(context, card) && context->MemberCount < MaxCards)
            context->Members[context->MemberCount++] = card;
        context->Channels[i] = channels[i];
    }
    context->ChannelCount = count;

    if (!BuildClockEntries(context)) return ChannelNoConverter;
    if (context->ClockEntryCount == 0) return ChannelClockUnavailable;
    // A negative or out-of-range preference falls back to entry 0, the manager entry.
    const ULONG entry = preferred >= 0 && ULONG(preferred) < context->ClockEntryCount ? ULONG(preferred) : 0;
    CardsToApply cards{};
    if (!SelectClockEntry(context, entry, context->Settings, &cards)) return ChannelClockUnavailable;
    ApplyCards(context, cards);

    // Without a master clock or a known rate the context keeps the rate it had.
    if (ClockSource* master = AsioContextGetMasterClock(context))
        if (ULONG rate = ClockGetRate(master)) context->Rate = rate;

    SetStartStopModes(context);

    LONG result = 1;
    LockDriverMutex(0);
    for (ULONG i = 0; i < count && result == 1; ++i) {
        // A trial: a channel another user holds refuses the open.
        const ChannelOpenRequest request = {FormatTagPcm, 2, 0, 2, 4, 0};
        ULONG rate = 0;
        if (ChannelOpen(channels[i], &request, &rate) == 1)
            ChannelClose(channels[i]);
        else
            result = ChannelAlreadyOpen;
    }
    LockDriverMutex(1);
    // Set after a refused trial too, since the clock settings have been applied by then.
    context->ClocksSetUp = 1;
    return result;
}

// The selected entry's source wins. With entry 0 the channels' clock domains decide: the first
// unsynced source found is returned at once, otherwise the last synced one. Domains on synced A,
// then unsynced B give B; synced A, then synced C give C. Clock events call this while holding a
// spin lock, so it must not wait or touch pageable memory.
ClockSource* AsioContextGetMasterClock(AsioDeviceContext* context) {
    if (!context) return nullptr;
    if (context->CurrentEntry && context->CurrentEntry->Source) return context->CurrentEntry->Source;
    ClockSource* last = nullptr;
    for (ULONG i = 0; i < context->ChannelCount; ++i) {
        const Channel* channel = context->Channels[i];
        // The transport's domain takes precedence; the card's is used when the channel has no
        // transport or the transport has no domain.
        const ClockDomain* domain = channel && channel->Transport && channel->Transport->Domain
                                        ? channel->Transport->Domain
                                    : channel && channel->Card ? channel->Card->Domain
                                                               : nullptr;
        ClockSource* source = domain ? domain->Current : nullptr;
        if (!source) continue;
        if (!source->Synced) return source;
        last = source;
    }
    return last;
}

ULONG AsioGetClockSourcesHandler(AsioCall& call) {
    PAGED_CODE();
    AsioClient* client = call.Client;
    if (!call.Input) return AsioErrBadArgument;
    if (call.InputLength < sizeof(AsioClientHandle) + sizeof(ULONG)) return AsioErrShortBuffer;
    if (!client || !call.Context) return AsioErrInvalidHandle;
    if (!call.Output) return AsioErrBadArgument;
    if (call.OutputLength < sizeof(AsioClockSourceRecord)) return AsioErrShortBuffer;
    if (!client->ClockEntryIndices || client->ClockEntryCount == 0) return AsioErrNoClockList;

    AsioDeviceContext* context = call.Context;
    ULONG current;
    {
        OsMutexScope lock(context->Mutex);
        // Read under the context mutex because a rebuild frees the entries. Without a current
        // entry the value matches no index, so no record is marked as current.
        current = context->CurrentEntry ? context->CurrentEntry->Index : ~0u;
    }
    // Only whole records are written: a short buffer gets the first entries that fit, and a large
    // one no more than the client's list holds.
    ULONG records = call.OutputLength / sizeof(AsioClockSourceRecord);
    if (records > client->ClockEntryCount) records = client->ClockEntryCount;
    for (ULONG i = 0; i < records; ++i) {
        AsioClockSourceRecord record{};
        // The host sees the position in its own list, which is the number
        // AsioSetClockSourceHandler expects back; the stored entry index serves only to find the
        // current one.
        record.Index = LONG(i);
        record.AssociatedChannel = -1;
        record.AssociatedGroup = -1;
        record.IsCurrentSource = client->ClockEntryIndices[i] == current ? 1 : 0;
        RtlCopyMemory(record.Name, client->ClockEntryNames[i], sizeof record.Name);
        record.Name[sizeof record.Name - 1] = 0;
        RtlCopyMemory(call.Output + i * sizeof record, &record, sizeof record);
    }
    call.ByteCount = records * sizeof(AsioClockSourceRecord);
    return AsioOk;
}

ULONG AsioSetClockSourceHandler(AsioCall& call) {
    PAGED_CODE();
    AsioClient* client = call.Client;
    if (!call.Input) return AsioErrBadArgument;
    if (call.InputLength < sizeof(AsioClientHandle) + sizeof(ULONG)) return AsioErrShortBuffer;
    if (!client || !call.Context) return AsioErrInvalidHandle;
    if (!call.Output) return AsioErrBadArgument;
    if (call.OutputLength < 2 * sizeof(ULONG)) return AsioErrShortBuffer;
    ULONG index;
    RtlCopyMemory(&index, call.Input + sizeof(AsioClientHandle), sizeof index);
    if (!client->ClockEntryIndices || client->ClockEntryCount == 0) return AsioErrNoClockList;
    if (index >= client->ClockEntryCount) return AsioErrIndexRange;

    AsioDeviceContext* context = call.Context;
    ULONG error = AsioErrClockNotSelected;
    {
        // The driver mutex inside the context mutex: a card that leaves goes
        // under it, so the sources selected and set here stay meanwhile.
        OsMutexScope lock(context->Mutex);
        DriverMutexScope driver;
        const ULONG entry = client->ClockEntryIndices[index];
        CardsToApply cards{};
        // The client's snapshot can be older than the context's list, so the translated index is
        // checked again. Asking for the entry that is already current changes nothing and ends in
        // AsioErrClockNotSelected, like a failed selection.
        if (entry < context->ClockEntryCount && context->ClockEntries[entry] != context->CurrentEntry &&
            SelectClockEntry(context, entry, context->Settings, &cards)) {
            ClockSource* master = AsioContextGetMasterClock(context);
            // The context's rate is carried over to the new master, once before the settings are
            // applied and once after; only the second is waited for. A rate of 0 means none is
            // known yet, and the clock's rate is then left alone.
            if (master && context->Rate) ClockSetRate(master, context->Rate);
            ApplyCards(context, cards);
            if (master && context->Rate) {
                ClockSetRate(master, context->Rate);
                ClockWaitForRate(master);
            }
            error = AsioOk;
        }
    }
    if (error != AsioOk) return error;
    ULONG synced = 0;
    const ULONG reply[2] = {client->SampleRate, ContextGetSampleRate(context, &synced)};
    RtlCopyMemory(call.Output, reply, sizeof reply);
    call.ByteCount = sizeof reply;
    return AsioOk;
}
