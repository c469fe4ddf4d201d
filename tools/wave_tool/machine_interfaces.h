#pragma once
// The machine's side of the wave devices: switches on the device interfaces
// that the driver registered for its wave and MIDI subdevices (audio,
// render and capture categories), so that the audio engine finds them.
// TODO: the port-class stand-in does not yet switch on a subdevice's
// interfaces when the subdevice is registered, as the framework does; once
// it does, this goes. Switching on an interface that is on already changes
// nothing.
#include <string>

#include "control/registry.h"
#include "wdm.h"

namespace wavetool {

// PASSIVE_LEVEL, outside any user process. Answers how many interfaces
// were switched on.
inline size_t SwitchOnWaveInterfaces() {
    static constexpr const char* kCategories[] = {
        "{6994ad04-93ef-11d0-a3cc-00a0c9223196}",  // KSCATEGORY_AUDIO
        "{65e8773e-8f56-11d0-a3b9-00a0c9223196}",  // KSCATEGORY_RENDER
        "{65e8773d-8f56-11d0-a3b9-00a0c9223196}",  // KSCATEGORY_CAPTURE
    };
    size_t switched = 0;
    for (const char* category : kCategories) {
        const std::string classes = std::string("HKLM\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\") + category;
        for (const std::string& device : sim::RegSubkeyNames(classes)) {
            for (const std::string& reference : sim::RegSubkeyNames(classes + "\\" + device)) {
                const auto link = sim::RegGetString(classes + "\\" + device + "\\" + reference, "SymbolicLink");
                // The user-mode form "\\?\..." names the kernel's "\??\...".
                if (!link || link->rfind("\\\\?\\", 0) != 0) continue;
                std::u16string name = u"\\??\\";
                for (char c : link->substr(4)) name += char16_t(static_cast<unsigned char>(c));
                UNICODE_STRING text{USHORT(name.size() * 2), USHORT(name.size() * 2), name.data()};
                if (NT_SUCCESS(IoSetDeviceInterfaceState(&text, TRUE))) ++switched;
            }
        }
    }
    return switched;
}

}  // namespace wavetool
