// TODO: placeholder until this part of the ASIO layer is written.
#include "nt/asio.h"
#include "nt/asio_clock.h"
#include "nt/asio_notify.h"
#include "nt/driver.h"

// Recognises no ASIO client: the handle test is false, the lookup gives null, and open and close
// answer AsioErrUnknownFunction. No client is allocated or freed.
bool IsAsioClient(AsioClientHandle handle) {
    UNREFERENCED_PARAMETER(handle);
    return false;
}

// Callers must test for null before using the result.
AsioClient* FindAsioClient(PEPROCESS process, PFILE_OBJECT file) {
    UNREFERENCED_PARAMETER(process);
    UNREFERENCED_PARAMETER(file);
    return nullptr;
}

ULONG AsioOpenClient(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioCloseClient(AsioClient* client, ULONG input_length) {
    UNREFERENCED_PARAMETER(client);
    UNREFERENCED_PARAMETER(input_length);
    return AsioErrUnknownFunction;
}
