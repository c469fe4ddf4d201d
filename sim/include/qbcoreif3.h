#pragma once
// qbcoreif3.dll, the core-interface library: it finds the cards, opens each
// card's control device and reports card events to registered callbacks.
// The records are those of a 32-bit program (the control panel and the DSP
// mixer engine are 32-bit): sizes and offsets are fixed, and the fields
// that hold a pointer or a handle are 32-bit words (kernel handles fit in
// 32 bits; the library's own objects live below 4 GiB).
#include <cstddef>
#include <cstdint>

#include "windows.h"

// The product record of a card (the driver's PRODUCT_INFO, 20 bytes).
struct QCIF_PRODUCT_INFO {
    uint32_t VID;
    uint32_t PID;  // the device-type code
    uint32_t RID;
    uint32_t BID;
    uint32_t HwFlags;
};
static_assert(sizeof(QCIF_PRODUCT_INFO) == 20 && offsetof(QCIF_PRODUCT_INFO, PID) == 4);

enum QCIF_CARD_INIT_STATE : uint32_t {
    qcif_cis_Unknown = 0,
    qcif_cis_Failed = 1,
    qcif_cis_ActiveForUpdate = 2,
    qcif_cis_Active = 3,
    qcif_cis_Updated = 4,
    qcif_cis_Updated_Active = 5,
    qcif_cis_Updated_ActiveForUpdate = 6,
    qcif_cis_Updated_NeedRestart = 7,
    qcif_cis_Updated_NeedShutdown = 8,
};

enum QCIF_RESULT : uint32_t {
    qcif_res_Success = 0,
    qcif_res_CommonError = 1,
    qcif_res_InvalidVersion = 2,
    qcif_res_InvalidParameter = 3,
    qcif_res_CallbackAlreadyRegistered = 4,
};

enum QCIF_EVENT : uint32_t {
    qcif_ev_CardAdded = 1,
    qcif_ev_CardRemoved = 2,
    qcif_ev_SampleRateChanged = 3,
    qcif_ev_ClockModeChanged = 4,
    qcif_ev_CardAvailable = 7,
    qcif_ev_CardUnavailable = 8,
};

constexpr uint32_t QcifVersion = 0x03000800;  // 3.0.8.0

struct QCIF_CARD_INIT_INFO {
    uint32_t State;      // QCIF_CARD_INIT_STATE
    int32_t StateMajor;  // the kernel status of the step that failed, 0 after success
    int32_t StateMinor;  // the driver's card initialisation code
    char StateMsg[64];   // zero-terminated
    int32_t Stage;       // initialisation steps passed
};
static_assert(sizeof(QCIF_CARD_INIT_INFO) == 80);
static_assert(offsetof(QCIF_CARD_INIT_INFO, StateMajor) == 4 && offsetof(QCIF_CARD_INIT_INFO, StateMinor) == 8);
static_assert(offsetof(QCIF_CARD_INIT_INFO, StateMsg) == 12 && offsetof(QCIF_CARD_INIT_INFO, Stage) == 76);

// What a callback gets by value.
struct QCIF_CARD_INFO {
    char Name[64];  // zero-terminated
    QCIF_PRODUCT_INFO ProductInfo;
    QCIF_CARD_INIT_INFO InitInfo;
    uint32_t ClockMode;  // TClockMode
    uint32_t Samplerate;
};
static_assert(sizeof(QCIF_CARD_INFO) == 172);
static_assert(offsetof(QCIF_CARD_INFO, ProductInfo) == 64 && offsetof(QCIF_CARD_INFO, InitInfo) == 84);
static_assert(offsetof(QCIF_CARD_INFO, ClockMode) == 164 && offsetof(QCIF_CARD_INFO, Samplerate) == 168);

// The handle pair of a card: its device notification and its control device.
struct HNTFY_NAME {
    uint32_t Header;  // the library's object header
    uint32_t hNtfy;   // device-notification handle
    uint32_t hFile;   // control device, opened for reading and writing (0 when none)
};
static_assert(sizeof(HNTFY_NAME) == 12 && offsetof(HNTFY_NAME, hNtfy) == 4 && offsetof(HNTFY_NAME, hFile) == 8);

// The library's card record: clients read it, write State and ProductInfo,
// and never free it. Valid from event 1 (or 7) until the client handled
// event 2.
struct TCardIfc {
    uint32_t Header;  // the library's object header
    uint32_t Ntfy;    // address of the card's HNTFY_NAME, or 0
    int32_t CardId;
    uint8_t Name[256];  // one length byte, then up to 255 characters
    QCIF_PRODUCT_INFO ProductInfo;
    QCIF_CARD_INIT_INFO InitInfo;
    uint32_t ClockMode;  // TClockMode
    uint32_t Samplerate;
};
static_assert(sizeof(TCardIfc) == 376);
static_assert(offsetof(TCardIfc, Ntfy) == 4 && offsetof(TCardIfc, CardId) == 8 && offsetof(TCardIfc, Name) == 12);
static_assert(offsetof(TCardIfc, ProductInfo) == 268 && offsetof(TCardIfc, InitInfo) == 288);
static_assert(offsetof(TCardIfc, ClockMode) == 368 && offsetof(TCardIfc, Samplerate) == 372);

// The address a 32-bit field of the library holds, and the handle.
inline HNTFY_NAME* QcifNtfyOf(const TCardIfc* card) {
    return card ? reinterpret_cast<HNTFY_NAME*>(uintptr_t(card->Ntfy)) : nullptr;
}
inline HANDLE QcifFileOf(const TCardIfc* card) {
    const HNTFY_NAME* ntfy = QcifNtfyOf(card);
    return ntfy ? LongToHandle(LONG(ntfy->hFile)) : nullptr;
}

// The callback's card information goes by value (172 bytes; with the three
// words before it the callee removes 184 bytes of arguments on x86).
typedef void(WINAPI* QCIF_CALLBACK)(void* user, TCardIfc* card, uint32_t event, QCIF_CARD_INFO info);

extern "C" {
// Ordinal 1.
uint32_t WINAPI qcif_Init(uint32_t* version);
// Ordinal 2.
void WINAPI qcif_Done();
// Ordinal 3: event 1 for every present card before it returns, on the
// calling thread.
uint32_t WINAPI qcif_RegisterCallback(QCIF_CALLBACK callback, void* user, uint32_t flag);
// Ordinal 4.
void WINAPI qcif_UnregisterCallback(QCIF_CALLBACK callback, void* user);
// After the client set the card's State to 3 or 2: answered by event 7 or 8.
void WINAPI qcif_HwAvailable(TCardIfc* card);
void WINAPI qcif_HwUnavailable(TCardIfc* card);
// Ordinals 5 and 6.
uint32_t WINAPI qcif_ReadDspMem(TCardIfc* card, uint32_t dsp, uint32_t address, uint32_t* words, uint32_t count);
uint32_t WINAPI qcif_WriteDspMem(TCardIfc* card, uint32_t dsp, const uint32_t* words, uint32_t address, uint32_t count);
}
