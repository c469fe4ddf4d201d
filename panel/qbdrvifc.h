#pragma once
// Card access: the panel's thin layer over DeviceIoControl on a card's
// control device (the handle the core-interface library opened): raw
// input-only and output-only calls, the Configurable query, the card-property
// request family and the two register functions. Called on the GUI thread
// and on the firmware-upload thread; no state is kept between calls.
#include <cstdint>

#include "qbcoreif3.h"
#include "shared/card_control_wire.h"
#include "shared/card_property_wire.h"
#include "windows.h"

// The panel's own result: DeviceIoControl failed, or the driver's reply was
// too short to hold its result and length words.
constexpr int32_t pr_CallFailed = -49;

constexpr uint32_t CardPropertyMaxPayload = 268;  // payload bytes a request carries at most
constexpr uint32_t CardPropertyMaxData = 14680;   // data bytes a reply is offered at most

#pragma pack(push, 1)
struct TCardPropertyRequest {
    int32_t Id;
    uint8_t Payload[CardPropertyMaxPayload];
};
struct TCardPropertyReply {
    int32_t Result;
    int32_t Length;
    uint8_t Data[CardPropertyMaxData];
};
#pragma pack(pop)
static_assert(sizeof(TCardPropertyRequest) == 272 && offsetof(TCardPropertyRequest, Payload) == 4);
static_assert(sizeof(TCardPropertyReply) == 14688 && offsetof(TCardPropertyReply, Length) == 4);
static_assert(offsetof(TCardPropertyReply, Data) == 8);

// The card-register request: the payload of pid_Reg.
struct TCardRegRequest {
    int32_t Space;  // 0 the register shadows, 1 the first memory window
    int32_t Address;
    int32_t Value;
};
static_assert(sizeof(TCardRegRequest) == 12 && offsetof(TCardRegRequest, Value) == 8);

// The four property codes, by 2 x write + channel: channel 1 requests are
// serialised by the driver's mutex, channel 0 requests are not (used where a
// request must get through while another holds the mutex).
extern const uint32_t CardPropertyIoctlTable[4];

// The card's control-device handle: Ntfy.hFile, or 0 without Ntfy.
HANDLE CardFileHandle(const TCardIfc* card);

// False at once for an invalid handle.
bool DeviceIoControlIn(HANDLE handle, DWORD code, const void* input, DWORD input_size);
bool DeviceIoControlOut(HANDLE handle, DWORD code, void* output, DWORD output_size);

// The driver's 4-byte answer (1: no channel of the card is open). Raises
// Exception "qbdrvifc_Configurable: Kernel Driver Communication FAILED."
// when the call fails.
uint32_t Configurable(const TCardIfc* card);

// Fills `request` with the id and, when a buffer is given, its first
// min(length, 268) bytes; answers the input size.
DWORD BuildCardPropertyRequest(int32_t id, const void* buffer, uint32_t length, TCardPropertyRequest& request);
// The output room offered for a caller's length: min(length, 14680) + 8.
DWORD CardPropertyOutputRoom(uint32_t length);

// The reply's result, or pr_CallFailed. Reads copy min(length, reply
// length, data bytes returned) bytes into the buffer; the rest keeps its
// content.
int32_t GetCardPropertyOn(const TCardIfc* card, int32_t id, void* buffer, uint32_t length, int channel);
int32_t GetCardProperty(const TCardIfc* card, int32_t id, void* buffer, uint32_t length);
// Sends the buffer as payload and copies the reply's data back into it.
int32_t SetCardPropertyOn(const TCardIfc* card, int32_t id, void* buffer, uint32_t length, int channel);
int32_t SetCardProperty(const TCardIfc* card, int32_t id, void* buffer, uint32_t length);
// The payload when a buffer is given; reply data are copied back only for
// reads with a buffer.
int32_t CardPropertyRequestOn(const TCardIfc* card, int32_t id, void* buffer, uint32_t length, bool write, int channel);
int32_t CardPropertyRequest(const TCardIfc* card, int32_t id, void* buffer, uint32_t length, bool write);
int32_t WriteCardProperty(const TCardIfc* card, int32_t id, void* buffer, uint32_t length);

int32_t ReadCardRegister(const TCardIfc* card, int32_t space, int32_t address, uint32_t& value);
int32_t ReadCardRegisterSpace1(const TCardIfc* card, int32_t address, uint32_t& value);
int32_t WriteCardRegister(const TCardIfc* card, int32_t address, uint32_t value);
