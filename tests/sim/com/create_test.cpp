// Creating objects of in-process servers through the registry.
#include <dlfcn.h>

#include <filesystem>
#include <thread>

#include "com_base.h"
#include "com_fixture.h"

namespace {
using com_test::ComTest;
using com_test::Register;

// {0F0E0D0C-0B0A-0908-0706-050403020100}: registered nowhere.
constexpr GUID kUnknownClass = {0x0F0E0D0C, 0x0B0A, 0x0908, {0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00}};
// {0F0E0D0C-0B0A-0908-0706-0504030201AA}, {...01BB}: registered to broken modules.
constexpr GUID kMissingModuleClass = {0x0F0E0D0C, 0x0B0A, 0x0908, {0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xAA}};
constexpr GUID kNoEntryClass = {0x0F0E0D0C, 0x0B0A, 0x0908, {0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xBB}};

// The module is really mapped in this process (not only listed by COM).
bool ImageMapped(const char* path) {
    // RTLD_NOLOAD yields a handle only for a module that is already loaded, but that handle counts
    // as a reference. Without the dlclose the probe itself would keep the module mapped and spoil
    // the unload checks.
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// Runs one creation per row and compares the exact error, so that a missing registration, a
// missing file, a missing entry point and a refusal by the server stay distinguishable to callers.
TEST_F(ComTest, CreateInstanceAnswersWhatTheRegistryAndServerSay) {
    Register(kMissingModuleClass, "/nonexistent/folder/server.dll");
    Register(kNoEntryClass, NXK4_COM_NO_ENTRY_MODULE);
    struct Case {
        const char* label;
        const GUID* clsid;
        DWORD context;
        const GUID* iid;
        HRESULT result;
    };
    // The last three refusals come from different stages: the server's DllGetClassObject turns the
    // class away, the file cannot be found, or the file loads without the entry point.
    const Case cases[] = {
        {"registered class", &CLSID_TestWidget, CLSCTX_INPROC_SERVER, &IID_IWidget, S_OK},
        {"any context with in-process", &CLSID_TestWidget, CLSCTX_ALL, &IID_IUnknown, S_OK},
        {"class not registered", &kUnknownClass, CLSCTX_INPROC_SERVER, &IID_IWidget, REGDB_E_CLASSNOTREG},
        {"interface refused", &CLSID_TestWidget, CLSCTX_INPROC_SERVER, &IID_IClassFactory, E_NOINTERFACE},
        {"only a local server asked", &CLSID_TestWidget, CLSCTX_LOCAL_SERVER, &IID_IWidget, REGDB_E_CLASSNOTREG},
        {"server does not serve the class", &CLSID_TestUnserved, CLSCTX_INPROC_SERVER, &IID_IWidget,
         CLASS_E_CLASSNOTAVAILABLE},
        {"module missing", &kMissingModuleClass, CLSCTX_INPROC_SERVER, &IID_IWidget, CO_E_DLLNOTFOUND},
        {"module without DllGetClassObject", &kNoEntryClass, CLSCTX_INPROC_SERVER, &IID_IWidget, CO_E_ERRORINDLL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A recognisable non-null value, so that the null check after a failure proves the call
        // wrote the pointer.
        PVOID object = reinterpret_cast<PVOID>(uintptr_t(0x1234));
        const HRESULT result = CoCreateInstance(*c.clsid, nullptr, c.context, *c.iid, &object);
        EXPECT_EQ(result, c.result) << std::hex << result;
        if (SUCCEEDED(result)) {
            ASSERT_NE(object, nullptr);
            static_cast<IUnknown*>(object)->Release();
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
    // The refused interface also passes through a widget that was made and dropped again, so a
    // leak on that path would show here.
    EXPECT_EQ(CUnknown::ObjectCount(), 0);
    EXPECT_FALSE(ImageMapped(NXK4_COM_NO_ENTRY_MODULE)) << "a module refused as a server stays loaded";
}

TEST_F(ComTest, CreateInstanceRefusesAMissingOutPointer) {
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IWidget, nullptr), E_POINTER);
}

TEST_F(ComTest, ObjectsAreCountedAndReleasedByTheirLastReference) {
    // The count is taken first and later checks are relative to it, so the test does not depend on
    // objects that already exist.
    const LONG before = CUnknown::ObjectCount();
    IWidget* widget = CreateWidget();
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->Value(), kWidgetValue);
    EXPECT_EQ(CUnknown::ObjectCount(), before + 1);
    PVOID again = nullptr;
    ASSERT_EQ(widget->QueryInterface(IID_IWidget, &again), S_OK);
    EXPECT_EQ(again, widget);
    // Creation gave one reference and the query a second, so the first release leaves 1 and the
    // object alive; the next one leaves 0 and destroys it.
    EXPECT_EQ(widget->Release(), 1u);
    EXPECT_EQ(CUnknown::ObjectCount(), before + 1);
    EXPECT_EQ(widget->Release(), 0u);
    EXPECT_EQ(CUnknown::ObjectCount(), before);
}

// COM compares objects by their IUnknown pointer, so a query for it has to give the same address
// whichever interface it is asked through.
TEST_F(ComTest, QueryForIUnknownGivesOneIdentity) {
    IWidget* widget = CreateWidget();
    ASSERT_NE(widget, nullptr);
    PVOID first = nullptr, second = nullptr, refused = reinterpret_cast<PVOID>(uintptr_t(1));
    ASSERT_EQ(widget->QueryInterface(IID_IUnknown, &first), S_OK);
    ASSERT_EQ(static_cast<IUnknown*>(first)->QueryInterface(IID_IUnknown, &second), S_OK);
    EXPECT_EQ(first, second);
    EXPECT_EQ(widget->QueryInterface(IID_IClassFactory, &refused), E_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(widget->QueryInterface(IID_IWidget, nullptr), E_POINTER);
    // The widget holds three references here: one from its creation and two from the queries. Both
    // of the latter go back first, which makes the widget's own release the last one.
    static_cast<IUnknown*>(first)->Release();
    static_cast<IUnknown*>(second)->Release();
    EXPECT_EQ(widget->Release(), 0u);
}

// An outer object that aggregates the widget: the widget's interfaces
// delegate their references and queries to it.
class Outer final : public IUnknown {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override {
        // IUnknown is answered here and not by the inner object, which makes the outer object the
        // identity of the whole aggregate. Other ids go to the inner object, so `inner` has to be
        // set before one is asked for.
        if (id == IID_IUnknown) {
            *object = this;
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(id, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // Counts without deleting, because the test keeps this object on the stack.
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    // Starts at 1 for the test's own hold, so the expected counts below are 1 plus the interfaces
    // handed out.
    ULONG references = 1;
    IUnknown* inner = nullptr;
};

TEST_F(ComTest, AnAggregatedObjectDelegatesToItsOuterObject) {
    Outer outer;
    PVOID refused = nullptr;
    // An aggregating caller has to ask for IUnknown. The same call with IID_IWidget is refused by
    // the factory and leaves no object.
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, &outer, CLSCTX_INPROC_SERVER, IID_IWidget, &refused),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(refused, nullptr);

    PVOID inner = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &inner), S_OK);
    // What comes back is the widget's own non-delegating unknown, the one pointer through which
    // the outer object can query and finally release the widget itself.
    outer.inner = static_cast<IUnknown*>(inner);
    EXPECT_NE(inner, static_cast<PVOID>(&outer));
    EXPECT_EQ(outer.references, 1u) << "the inner unknown's reference is the outer's own";

    PVOID widget_object = nullptr;
    // The query goes from the outer object to the inner unknown, which hands out IWidget. Its
    // reference is taken through the widget's delegating AddRef, so the outer count rises from 1
    // to 2.
    ASSERT_EQ(outer.QueryInterface(IID_IWidget, &widget_object), S_OK);
    auto* widget = static_cast<IWidget*>(widget_object);
    EXPECT_EQ(widget->Value(), kWidgetValue);
    EXPECT_EQ(outer.references, 2u) << "an interface of the inner object references the outer one";

    PVOID identity = nullptr;
    // Asked through the widget's interface, the query travels back to the outer object, which
    // answers with itself and counts a third reference.
    ASSERT_EQ(widget->QueryInterface(IID_IUnknown, &identity), S_OK);
    EXPECT_EQ(identity, static_cast<PVOID>(&outer)) << "the aggregate's identity is the outer object";
    EXPECT_EQ(outer.references, 3u);
    // Both releases land on the outer object, by delegation or directly, and bring 3 back to 1;
    // the widget is still alive.
    widget->Release();
    static_cast<IUnknown*>(identity)->Release();
    EXPECT_EQ(outer.references, 1u);

    const LONG live = CUnknown::ObjectCount();
    // This pointer does not delegate, so the release drops the widget's own single reference and
    // destroys it, while the outer count stays as it is.
    EXPECT_EQ(outer.inner->Release(), 0u);
    EXPECT_EQ(CUnknown::ObjectCount(), live - 1);
}

// Takes the server through each reason to stay loaded, first live objects and then a lock, and
// checks after both are gone that the image really leaves the process and can come back.
TEST_F(ComTest, ServersUnloadOnlyWhenTheyAnswerThatTheyCan) {
    IWidget* widget = CreateWidget();
    ASSERT_NE(widget, nullptr);
    ASSERT_EQ(sim::ComLoadedModules().size(), 1u);
    IWidget* second = CreateWidget();
    EXPECT_EQ(sim::ComLoadedModules().size(), 1u) << "a server's image is loaded once";

    // Two widgets are alive, so the server's DllCanUnloadNow answers S_FALSE and the call must
    // leave it mapped.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ImageMapped(NXK4_COM_TEST_SERVER)) << "unloaded with live objects";
    widget->Release();
    second->Release();

    // A server lock outlives the class object it was taken through.
    PVOID factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &factory), S_OK);
    static_cast<IClassFactory*>(factory)->LockServer(TRUE);
    // With the factory and both widgets gone, the lock count is the one thing that still holds the
    // server.
    static_cast<IClassFactory*>(factory)->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(sim::ComLoadedModules().size(), 1u) << "unloaded while locked";

    // The lock is counted for the whole server and not per factory, so a new class object can undo
    // what the first one did.
    ASSERT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &factory), S_OK);
    static_cast<IClassFactory*>(factory)->LockServer(FALSE);
    static_cast<IClassFactory*>(factory)->Release();
    CoFreeUnusedLibraries();
    // COM's list and the process mapping are checked separately: dropping the entry without
    // closing the image would pass the first check and fail the second.
    EXPECT_TRUE(sim::ComLoadedModules().empty());
    EXPECT_FALSE(ImageMapped(NXK4_COM_TEST_SERVER));

    // And it loads again when asked for next time.
    widget = CreateWidget();
    ASSERT_NE(widget, nullptr);
    widget->Release();
}

TEST_F(ComTest, ModulesOnTheCDriveAreFoundWithoutCase) {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char folder_template[] = "/tmp/nxk4_com_XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::filesystem::path root = std::filesystem::path(folder_template) / "C";
    std::filesystem::create_directories(root / "Windows/SysWOW64");
    std::filesystem::copy_file(NXK4_COM_TEST_SERVER, root / "Windows/SysWOW64/WidgetSrv.dll");
    // Replaces the path that SetUp registered. Every part differs in case from the folders and the
    // file made above, so an exact match on a case-sensitive file system would miss it.
    Register(CLSID_TestWidget, "c:\\WINDOWS\\syswow64\\widgetsrv.DLL");

    PVOID object = nullptr;
    // Runs before the drive root is set, so the file exists on the host but the C: path leads
    // nowhere yet.
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IWidget, &object), CO_E_DLLNOTFOUND)
        << "a C: path resolved with no C: drive";
    sim::SetCDriveRoot(root);
    ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IWidget, &object), S_OK);
    const auto loaded = sim::ComLoadedModules();
    ASSERT_EQ(loaded.size(), 1u);
    // The list names the real file in its spelling on disk, not the text from the registry.
    EXPECT_EQ(loaded[0], std::filesystem::canonical(root / "Windows/SysWOW64/WidgetSrv.dll"));
    // The object goes first, then the idle server is unloaded, and the folder with the copied
    // module is deleted last.
    static_cast<IUnknown*>(object)->Release();
    CoFreeUnusedLibraries();
    std::filesystem::remove_all(folder_template);
}

// Uses no fixture because resolving a path needs neither COM nor the registry; the test therefore
// has to clear the drive root itself.
TEST(ResolveModulePath, MapsWindowsPathsBelowTheCDrive) {
    char folder_template[] = "/tmp/nxk4_com_XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::filesystem::path root = std::filesystem::path(folder_template) / "C";
    std::filesystem::create_directories(root / "Windows/System32");
    sim::SetCDriveRoot(root);
    struct Case {
        const char* registered;
        std::filesystem::path resolved;
    };
    // The folders exist but x.dll does not, so a path resolves without its last part being
    // present. `SYSTEM32` takes the spelling on disk, the D: path gives an empty result, and a
    // host path passes through unchanged.
    const Case cases[] = {
        {"C:\\Windows\\System32\\x.dll", root / "Windows/System32/x.dll"},
        {"c:\\windows\\SYSTEM32\\x.dll", root / "Windows/System32/x.dll"},
        {"%SystemRoot%\\System32\\x.dll", root / "Windows/System32/x.dll"},
        {"%WINDIR%\\system32\\x.dll", root / "Windows/System32/x.dll"},
        {"D:\\Windows\\System32\\x.dll", {}},
        {"/opt/modules/x.so", "/opt/modules/x.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registered);
        EXPECT_EQ(sim::ResolveModulePath(c.registered), c.resolved);
    }
    sim::SetCDriveRoot({});
    EXPECT_EQ(sim::ResolveModulePath("C:\\Windows\\System32\\x.dll"), std::filesystem::path());
    std::filesystem::remove_all(folder_template);
}

}  // namespace
