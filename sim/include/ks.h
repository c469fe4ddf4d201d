#pragma once
// Kernel streaming: the records of property and event requests that
// automation handlers read and fill, and the identifiers they compare; the
// requests a client sends to a filter and its pins.
#include "guiddef.h"
#include "ntdef.h"

// A property or event identifier: its set, its id within the set and the
// request's flags (KSPROPERTY_TYPE_*).
struct KSIDENTIFIER {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
typedef KSIDENTIFIER KSPROPERTY;
typedef KSIDENTIFIER* PKSPROPERTY;
static_assert(sizeof(KSIDENTIFIER) == 24);

#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
// A property of a node of the filter: the request is a KSP_NODE.
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000

// A property of a pin of a filter (the pin's id follows the property).
struct KSP_PIN {
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
};
static_assert(sizeof(KSP_PIN) == 32);

// A property of a node of a filter or pin.
struct KSP_NODE {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
};
static_assert(sizeof(KSP_NODE) == 32);

// Events: the identifier of an event (KSEVENT_TYPE_* in Flags), a node's
// event, and how an enabled event notifies its client.
typedef KSIDENTIFIER KSEVENT;
typedef KSIDENTIFIER* PKSEVENT;
#define KSEVENT_TYPE_ENABLE 0x00000001
#define KSEVENT_TYPE_TOPOLOGY 0x10000000
struct KSE_NODE {
    KSEVENT Event;
    ULONG NodeId;
    ULONG Reserved;
};
static_assert(sizeof(KSE_NODE) == 32);
// The client's event, set at each signal: a handle to an event of the
// requestor's process (user-mode clients), or a KEVENT (kernel-mode
// clients).
#define KSEVENTF_EVENT_HANDLE 0x00000001
#define KSEVENTF_EVENT_OBJECT 0x00000004
struct KSEVENTDATA {
    ULONG NotificationType;
    union {
        struct {
            HANDLE Event;
            ULONG_PTR Reserved[2];
        } EventHandle;
        struct {
            PVOID Event;  // a KEVENT
            ULONG_PTR Reserved[2];
        } EventObject;
    };
};
typedef KSEVENTDATA* PKSEVENTDATA;
static_assert(sizeof(KSEVENTDATA) == 32);
static_assert(offsetof(KSEVENTDATA, EventObject) == 8);
static_assert(offsetof(KSEVENTDATA, EventHandle) == 8);

// Device-control codes of filter and pin file objects (FILE_DEVICE_KS,
// METHOD_NEITHER: the driver sees the requestor's own buffers). A property
// request: the KSPROPERTY (and what follows it) as input, the value as
// output. An event's enabling: the KSEVENT (or KSE_NODE) as input, the
// KSEVENTDATA as output; its disabling: that KSEVENTDATA as input. A stream
// request: an array of KSSTREAM_HEADER as the output buffer.
#define IOCTL_KS_PROPERTY 0x002F0003
#define IOCTL_KS_ENABLE_EVENT 0x002F0007
#define IOCTL_KS_DISABLE_EVENT 0x002F000B
#define IOCTL_KS_WRITE_STREAM 0x002F8013
#define IOCTL_KS_READ_STREAM 0x002F4017

// The basic-support reply's header.
struct KSPROPERTY_DESCRIPTION {
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
};
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);
static_assert(offsetof(KSPROPERTY_DESCRIPTION, PropTypeSet) == 8);
static_assert(offsetof(KSPROPERTY_DESCRIPTION, MembersListCount) == 32);

// A members list of a basic-support reply, followed by its members.
struct KSPROPERTY_MEMBERSHEADER {
    ULONG MembersFlags;
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
};
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);

#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002

struct KSPROPERTY_BOUNDS_LONG {
    LONG SignedMinimum;
    LONG SignedMaximum;
};

struct KSPROPERTY_STEPPING_LONG {
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
};
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

// The identity of a component (KSPROPERTY_GENERAL_COMPONENTID).
struct KSCOMPONENTID {
    GUID Manufacturer;
    GUID Product;
    GUID Component;
    GUID Name;
    ULONG Version;
    ULONG Revision;
};
static_assert(sizeof(KSCOMPONENTID) == 72);
static_assert(offsetof(KSCOMPONENTID, Version) == 64);

// A counted list of items that follow it (KSPROPERTY_PIN_CONSTRAINEDDATARANGES).
struct KSMULTIPLE_ITEM {
    ULONG Size;  // bytes, this header included
    ULONG Count;
};
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);

// A data range: what formats a pin takes.
struct alignas(8) KSDATARANGE {
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
};
static_assert(sizeof(KSDATARANGE) == 64);

struct KSDATARANGE_AUDIO {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
};
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);
static_assert(offsetof(KSDATARANGE_AUDIO, MinimumSampleFrequency) == 76);

// A data format: the same header as a data range, describing one format.
typedef KSDATARANGE KSDATAFORMAT;
typedef KSDATARANGE* PKSDATARANGE;
typedef KSDATAFORMAT* PKSDATAFORMAT;

// A MIDI data range: a data range with the music technology behind it.
struct alignas(8) KSDATARANGE_MUSIC {
    KSDATARANGE DataRange;
    GUID Technology;
    ULONG Channels;
    ULONG Notes;
    ULONG ChannelMask;
};
static_assert(sizeof(KSDATARANGE_MUSIC) == 96);
static_assert(offsetof(KSDATARANGE_MUSIC, Technology) == 64);
static_assert(offsetof(KSDATARANGE_MUSIC, ChannelMask) == 88);

// The create parameters of a pin, after the pin object type's name
// (KSSTRING_Pin and a backslash) in the create's file name, relative to
// the filter's file object; a KSDATAFORMAT of FormatSize bytes follows.
typedef KSIDENTIFIER KSPIN_INTERFACE;
typedef KSIDENTIFIER KSPIN_MEDIUM;
struct KSPRIORITY {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
};
#define KSPRIORITY_NORMAL 0x40000000
struct KSPIN_CONNECT {
    KSPIN_MEDIUM Medium;
    KSPIN_INTERFACE Interface;
    HANDLE PinToHandle;  // null: the client is the other end
    ULONG PinId;
    KSPRIORITY Priority;
};
typedef KSPIN_CONNECT* PKSPIN_CONNECT;
static_assert(sizeof(KSPIN_CONNECT) == 72);
static_assert(offsetof(KSPIN_CONNECT, PinId) == 56);
#define KSSTRING_Pin u"{146F1A80-4791-11D0-A5D6-28DB04C10000}"

// The standard streaming interface and the standard medium, as a pin
// connects with them.
inline constexpr GUID KSINTERFACESETID_Standard = {
    0x1A8766A0, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
#define KSINTERFACE_STANDARD_STREAMING 0
inline constexpr GUID KSMEDIUMSETID_Standard = {
    0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
#define KSMEDIUM_TYPE_ANYINSTANCE 0

// One buffer of a stream request: FrameExtent bytes at Data, of which
// DataUsed are valid (a write sends them; a read's answer sets it).
struct KSTIME {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
};
struct KSSTREAM_HEADER {
    ULONG Size;  // bytes of this header
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;
    ULONG DataUsed;
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
};
typedef KSSTREAM_HEADER* PKSSTREAM_HEADER;
static_assert(sizeof(KSSTREAM_HEADER) == 56);
static_assert(offsetof(KSSTREAM_HEADER, FrameExtent) == 32);
static_assert(offsetof(KSSTREAM_HEADER, Data) == 40);

// A stream's state.
enum KSSTATE : ULONG {
    KSSTATE_STOP = 0,
    KSSTATE_ACQUIRE = 1,
    KSSTATE_PAUSE = 2,
    KSSTATE_RUN = 3,
};

enum KSPIN_DATAFLOW : ULONG {
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT = 2,
};

enum KSPIN_COMMUNICATION : ULONG {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4,
};

// A pin of a filter: its data ranges, direction, communication, category
// and name. Interfaces and mediums are the defaults when their lists are
// empty.
struct KSPIN_DESCRIPTOR {
    ULONG InterfacesCount;
    const KSIDENTIFIER* Interfaces;
    ULONG MediumsCount;
    const KSIDENTIFIER* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    ULONG ConstrainedDataRangesCount;
    const PKSDATARANGE* ConstrainedDataRanges;
};
static_assert(sizeof(KSPIN_DESCRIPTOR) == 88);
static_assert(offsetof(KSPIN_DESCRIPTOR, DataRanges) == 40);
static_assert(offsetof(KSPIN_DESCRIPTOR, DataFlow) == 48);
static_assert(offsetof(KSPIN_DESCRIPTOR, Category) == 56);
static_assert(offsetof(KSPIN_DESCRIPTOR, ConstrainedDataRangesCount) == 72);

// An enabled event as the framework keeps it on a port's event list: what
// it watches, and how often it was signalled.
struct KSEVENTDATA;
struct KSEVENT_ENTRY {
    LIST_ENTRY ListEntry;
    const GUID* EventSet;
    ULONG EventId;
    ULONG PinId;   // ULONG(-1): not a pin event
    ULONG NodeId;  // ULONG(-1): not a node event
    volatile LONG SignalCount;
    // The client's notification (an event object it set at each signal),
    // or null.
    KSEVENTDATA* EventData;
};
typedef KSEVENT_ENTRY* PKSEVENT_ENTRY;
static_assert(sizeof(KSEVENT_ENTRY) == 48);

// Property sets and property types.
inline constexpr GUID KSPROPSETID_General = {
    0x1464EDA5, 0x6A8F, 0x11D1, {0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSPROPSETID_Pin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPTYPESETID_General = {
    0x97E99BA0, 0xBDEA, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_Connection = {
    0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
#define KSPROPERTY_GENERAL_COMPONENTID 0
#define KSPROPERTY_PIN_CTYPES 1
#define KSPROPERTY_PIN_DATAFLOW 2
#define KSPROPERTY_PIN_DATARANGES 3
#define KSPROPERTY_PIN_DATAINTERSECTION 4
#define KSPROPERTY_PIN_COMMUNICATION 7
#define KSPROPERTY_PIN_CONSTRAINEDDATARANGES 13
#define KSPROPERTY_CONNECTION_STATE 0
// The pin's data format: get answers the current one; set asks the stream
// to change to a KSDATAFORMAT (with its wave format) of the pin's ranges.
#define KSPROPERTY_CONNECTION_DATAFORMAT 2

// Device-interface categories.
inline constexpr GUID KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_RENDER = {
    0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_CAPTURE = {
    0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Data formats.
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = {
    0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};

// Music formats.
inline constexpr GUID KSDATAFORMAT_TYPE_MUSIC = {
    0xE725D360, 0x62CC, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MIDI = {
    0x1D262760, 0xE957, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MIDI_BUS = {
    0x2CA15FA0, 0x6CFE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {
    0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// User mode (the kernel-streaming user library): creates a pin below the
// filter opened as `FilterHandle`, with the connection and the KSDATAFORMAT
// right behind it in memory (FormatSize bytes). ERROR_SUCCESS with the
// pin's handle (open for overlapped requests, closed with CloseHandle),
// or the Win32 error of the
// failure with *ConnectionHandle null.
extern "C" ULONG NTAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                                   PHANDLE ConnectionHandle);
