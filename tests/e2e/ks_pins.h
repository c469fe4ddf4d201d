#pragma once
// Kernel-streaming requests as a kernel-mode audio client makes them on a
// wave filter's file: a PCM pin format, the name that creates a pin below
// the filter, properties, and the pin's state.
#include <cstring>
#include <string>
#include <vector>

#include "control/files.h"
#include "ksmedia.h"

namespace test {

// KSDATAFORMAT + WAVEFORMATEX of PCM; 24-bit samples travel in 32-bit
// containers, as the card's pins offer them.
inline std::vector<UCHAR> PcmFormat(USHORT channels, ULONG rate, USHORT bits) {
    const USHORT container = USHORT(bits == 24 ? 32 : bits);
    const USHORT block = USHORT(channels * container / 8);
    std::vector<UCHAR> bytes(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    const KSDATAFORMAT header{ULONG(bytes.size()),
                              0,
                              block,
                              0,
                              KSDATAFORMAT_TYPE_AUDIO,
                              KSDATAFORMAT_SUBTYPE_PCM,
                              KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    const WAVEFORMATEX wave{WAVE_FORMAT_PCM, channels, rate, rate * block, block, container, 0};
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &wave, sizeof wave);
    return bytes;
}

// The file name that creates pin `pin` with `format` below a filter's file.
inline std::u16string PinName(ULONG pin, const std::vector<UCHAR>& format) {
    KSPIN_CONNECT connect{};
    connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    connect.PinId = pin;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    std::vector<UCHAR> bytes(reinterpret_cast<const UCHAR*>(&connect),
                             reinterpret_cast<const UCHAR*>(&connect) + sizeof connect);
    bytes.insert(bytes.end(), format.begin(), format.end());
    if (bytes.size() % 2) bytes.push_back(0);
    std::u16string name = KSSTRING_Pin u"\\";
    name.append(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
    return name;
}

inline NTSTATUS Property(PFILE_OBJECT file, const GUID& set, ULONG id, ULONG verb, void* value, ULONG size) {
    const KSPROPERTY property{set, id, verb};
    return sim::DeviceIoControlFile(file, IOCTL_KS_PROPERTY, &property, sizeof property, value, size, nullptr);
}

inline NTSTATUS SetState(PFILE_OBJECT pin, KSSTATE state) {
    return Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, &state,
                    sizeof state);
}

}  // namespace test
