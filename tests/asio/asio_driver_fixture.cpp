/*
 * Surrounds each test with a simulated machine holding one started card and a host process with
 * COM initialised, and takes them down in reverse order. A test gets a driver from CreateDriver,
 * passes it to Prepare, then waits on HostRecorder until enough buffer switches are recorded.
 */
#include "asio_driver_fixture.h"

#include <chrono>
#include <thread>
#include <utility>

#include "control/card_model.h"

namespace test {

bool HostRecorder::WaitForSwitches(size_t count) {
    return WaitFor([count](const std::vector<SwitchRecord>& switches) { return switches.size() >= count; });
}

// Polls every 2 ms for up to 10 seconds. The predicate runs with lock_ held; the sleep does not,
// so other threads can take the lock between checks.
bool HostRecorder::WaitFor(const std::function<bool(const std::vector<SwitchRecord>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard guard(lock_);
            if (done(switches_)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void AsioDriverTest::SetUp() {
    machine_ = std::make_unique<sim::Machine>();
    ASSERT_EQ(machine_->LoadDriver(), STATUS_SUCCESS);
    const size_t card = machine_->PlugCard();
    sim::hw::CardModel& model = machine_->Card(card);
    // Each port is cabled to itself, looping its output back to its own input.
    sim::hw::CardModel::ConnectMadi(model, sim::hw::kMadiPort1, model, sim::hw::kMadiPort1);
    sim::hw::CardModel::ConnectMadi(model, sim::hw::kMadiPort2, model, sim::hw::kMadiPort2);
    // Runs before the card is started, so the driver first meets the model as prepared here.
    PrepareCard(model);
    ASSERT_EQ(machine_->AddAndStartCard(card), STATUS_SUCCESS);
    process_ = sim::CreateProcess("asiohost.exe");
    scope_ = std::make_unique<sim::ProcessScope>(process_);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    com_initialized_ = true;
    HostRecorder::Get().Reset(true);
}

void AsioDriverTest::TearDown() {
    // Objects go first: COM can unload their server only once no references remain.
    for (IASIO* driver : drivers_) driver->Release();
    drivers_.clear();
    // COM lives in the host process: only where SetUp got that far.
    if (com_initialized_) {
        CoFreeUnusedLibraries();
        CoUninitialize();
        com_initialized_ = false;
    }
    scope_.reset();
    if (process_) sim::EndProcess(std::exchange(process_, nullptr));  // none when the set-up failed before it
    machine_.reset();
}

IASIO* AsioDriverTest::CreateDriver() {
    PVOID object = nullptr;
    if (CoCreateInstance(kAsioDriverClass, nullptr, CLSCTX_INPROC_SERVER, kAsioDriverClass, &object) != S_OK)
        return nullptr;
    // The fixture owns this reference and releases it in TearDown, so tests must not.
    drivers_.push_back(static_cast<IASIO*>(object));
    return drivers_.back();
}

void AsioDriverTest::Prepare(IASIO* driver, int channels, int32_t size, bool time_info) {
    HostRecorder::Get().Reset(time_info);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    infos_.clear();
    // Inputs come first: with 2 channels, entries 0-1 are inputs and 2-3 outputs.
    for (int input = 1; input >= 0; --input)
        for (int channel = 0; channel < channels; ++channel) infos_.push_back({input, channel, {nullptr, nullptr}});
    ASSERT_EQ(driver->createBuffers(infos_.data(), int32_t(infos_.size()), size, &HostRecorder::Get().callbacks),
              ASE_OK);
}

}  // namespace test
