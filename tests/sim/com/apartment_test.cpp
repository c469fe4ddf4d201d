// COM initialisation per thread: counted, and required before creating.
#include <thread>

#include "com_fixture.h"

namespace {
using com_test::ComTest;

// Reports only the result code. The object pointer starts null, so a refused creation skips the
// release, and a granted one leaves no live object behind.
HRESULT CreateOnThisThread() {
    PVOID object = nullptr;
    const HRESULT result = CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IWidget, &object);
    if (object) static_cast<IUnknown*>(object)->Release();
    return result;
}

TEST_F(ComTest, AThreadThatDidNotInitialiseCannotCreate) {
    HRESULT other_thread = S_OK, class_object = S_OK;
    // Starts as a non-null value, so the null check below proves that the failing call cleared it.
    PVOID factory = reinterpret_cast<PVOID>(uintptr_t(1));
    // A new thread has no COM initialisation of its own, even though the fixture initialised the
    // main one.
    std::thread([&] {
        other_thread = CreateOnThisThread();
        class_object = CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &factory);
    }).join();
    EXPECT_EQ(other_thread, CO_E_NOTINITIALIZED);
    EXPECT_EQ(class_object, CO_E_NOTINITIALIZED);
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(CreateOnThisThread(), S_OK) << "the initialised thread";
}

TEST_F(ComTest, InitialisationIsCountedPerThread) {
    // The fixture initialised once (apartment-threaded).
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    // The refused call adds no count: two initialisations stand here, and the two calls of
    // CoUninitialize below bring them to zero.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE) << "a second model is refused";
    CoUninitialize();
    EXPECT_EQ(CreateOnThisThread(), S_OK) << "one initialisation is left";
    CoUninitialize();
    EXPECT_EQ(CreateOnThisThread(), CO_E_NOTINITIALIZED);
    CoUninitialize();  // unbalanced: ignored, not a negative count
    // S_OK shows that the apartment model was forgotten at zero; this count is what TearDown
    // undoes.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CreateOnThisThread(), S_OK);
}

}  // namespace
