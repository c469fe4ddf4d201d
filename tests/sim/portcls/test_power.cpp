// Adapter power management: registration, and device power requests that
// reach the adapter's PowerChangeState and QueryPowerChangeState in the
// right order with the bus.
#include "portcls_fixture.h"

namespace pctest {
namespace {

// Fixture with an adapter device that already has power management registered. SetUp adds the
// device first, since registration refuses a null device, and clears the log last, so that a test
// compares only the lines its own requests add.
class AdapterPower : public PortClassTest {
protected:
    void SetUp() override {
        PortClassTest::SetUp();
        ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
        ASSERT_EQ(PcRegisterAdapterPowerManagement(&power_, fdo_), STATUS_SUCCESS);
        g_log.clear();
    }
    // A fixture member, so it outlives the test body even when a test ends with the object still
    // registered.
    FakePowerManagement power_;
};

TEST_F(AdapterPower, DeviceStateChangesReachTheAdapter) {
    // The rows form a sequence and cannot be reordered: each starts from the state the row before
    // it left, and that decides the direction. D3 to D1 raises power, so the bus comes first; D1
    // to D2 lowers it, so the adapter does.
    struct Case {
        DEVICE_POWER_STATE state;
        // The number in a bus line is the minor function: 0x2 for IRP_MN_SET_POWER here, and in
        // later tests 0x3 for IRP_MN_QUERY_POWER and 0 for IRP_MN_WAIT_WAKE.
        std::vector<std::string> log;
    } cases[] = {
        {PowerDeviceD0, {"bus power 0x2 D0"}},  // no change
        // Powering down: the adapter first, while the device has power.
        {PowerDeviceD3, {"power change D3", "bus power 0x2 D3"}},
        // Powering up: the bus first, then the adapter.
        {PowerDeviceD1, {"bus power 0x2 D1", "power change D1"}},
        {PowerDeviceD2, {"power change D2", "bus power 0x2 D2"}},
        {PowerDeviceD0, {"bus power 0x2 D0", "power change D0"}},
    };
    for (const Case& c : cases) {
        // The enumeration starts with PowerDeviceUnspecified at 0, so PowerDeviceD0 is 1 and
        // PowerDeviceD3 is 4; subtracting 1 gives the digit, as in 4 - 1 = 3.
        SCOPED_TRACE("to D" + std::to_string(c.state - 1));
        g_log.clear();
        EXPECT_EQ(sim::portcls::SetDevicePower(fdo_, c.state), STATUS_SUCCESS);
        EXPECT_EQ(g_log, c.log);
        EXPECT_EQ(sim::portcls::DevicePower(fdo_), c.state);
    }
}

TEST_F(AdapterPower, FailedPowerUpLeavesTheAdapterDown) {
    ASSERT_EQ(sim::portcls::SetDevicePower(fdo_, PowerDeviceD3), STATUS_SUCCESS);
    // Set only after the device has gone to D3, so that the first request succeeds and the next
    // one is a true power-up.
    bus_.power_status = STATUS_UNSUCCESSFUL;
    g_log.clear();
    EXPECT_EQ(sim::portcls::SetDevicePower(fdo_, PowerDeviceD0), STATUS_UNSUCCESSFUL);
    // No "power change D0" line follows: the bus goes first on the way up, and its failure ends
    // the request before the adapter hears of it. The kept state therefore remains D3.
    EXPECT_EQ(g_log, std::vector<std::string>{"bus power 0x2 D0"});
    EXPECT_EQ(sim::portcls::DevicePower(fdo_), PowerDeviceD3);
}

TEST_F(AdapterPower, QueriesAskTheAdapterFirst) {
    struct Case {
        // Both what the adapter answers and what the whole request must return. A refusal ends the
        // query before the bus sees it, hence the single log line in the second row.
        NTSTATUS answer;
        std::vector<std::string> log;
    } cases[] = {
        {STATUS_SUCCESS, {"power query D3", "bus power 0x3 D3"}},
        {STATUS_UNSUCCESSFUL, {"power query D3"}},
    };
    for (const Case& c : cases) {
        g_log.clear();
        power_.query_answer = c.answer;
        EXPECT_EQ(SendPower(fdo_, IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD3), c.answer);
        EXPECT_EQ(g_log, c.log);
        // A query only asks, so the device stays in D0 even when the answer is success.
        EXPECT_EQ(sim::portcls::DevicePower(fdo_), PowerDeviceD0);
    }
}

TEST_F(AdapterPower, OtherPowerRequestsPassToTheBus) {
    struct Case {
        const char* label;
        UCHAR minor;
        POWER_STATE_TYPE type;
        // A plain ULONG, because a row holds either a system or a device state, as its type says.
        ULONG state;
        NTSTATUS status;
        // No row expects a "power change" line. System requests go to the bus alone, and an empty
        // log means the request was refused before it reached the bus or the adapter.
        std::vector<std::string> log;
    } cases[] = {
        {"system set power",
         IRP_MN_SET_POWER,
         SystemPowerState,
         PowerSystemSleeping3,
         STATUS_SUCCESS,
         {"bus power 0x2 S3"}},
        {"wait wake", IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemWorking, STATUS_SUCCESS, {"bus power 0 S0"}},
        {"a device state that is none",
         IRP_MN_SET_POWER,
         DevicePowerState,
         PowerDeviceMaximum,
         STATUS_INVALID_PARAMETER,
         {}},
        {"no device state", IRP_MN_SET_POWER, DevicePowerState, PowerDeviceUnspecified, STATUS_INVALID_PARAMETER, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        g_log.clear();
        EXPECT_EQ(SendPower(fdo_, c.minor, c.type, c.state), c.status);
        EXPECT_EQ(g_log, c.log);
        // Even the system request for S3 leaves the device state at D0; only a device power
        // request moves it.
        EXPECT_EQ(sim::portcls::DevicePower(fdo_), PowerDeviceD0);
    }
}

TEST_F(AdapterPower, RegistrationReplacesAndRefuses) {
    EXPECT_TRUE(sim::portcls::HasPowerManagement(fdo_));
    // One reference is the object's initial one, the other was added by the registration in SetUp.
    EXPECT_EQ(power_.references, 2u);
    // Writes "second" in the log where power_ writes "power", so the log shows which of the two
    // was called.
    FakePowerManagement second("second");
    ASSERT_EQ(PcRegisterAdapterPowerManagement(&second, fdo_), STATUS_SUCCESS);
    EXPECT_EQ(power_.references, 1u);  // the replaced one is released
    EXPECT_EQ(second.references, 2u);
    g_log.clear();
    ASSERT_EQ(sim::portcls::SetDevicePower(fdo_, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(g_log, (std::vector<std::string>{"second change D3", "bus power 0x2 D3"}));

    FakeUnknown without("without");
    // Differs from the STATUS_INVALID_PARAMETER of the other rows, which shows that registration
    // passes on the object's own answer instead of choosing one.
    without.query_failure = STATUS_NOT_SUPPORTED;
    struct Case {
        const char* label;
        PUNKNOWN unknown;
        PVOID device;
        NTSTATUS status;
    } cases[] = {
        {"no power interface: its answer", &without, fdo_, STATUS_NOT_SUPPORTED},
        {"no object", nullptr, fdo_, STATUS_INVALID_PARAMETER},
        {"not an adapter device", &power_, pdo_, STATUS_INVALID_PARAMETER},
        {"no device", &power_, nullptr, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PcRegisterAdapterPowerManagement(c.unknown, c.device), c.status);
        EXPECT_EQ(second.references, 2u);  // the registered one stays
        // Two rows offer power_ again with a wrong device; a refused call must not keep a
        // reference to it.
        EXPECT_EQ(power_.references, 1u);
        EXPECT_EQ(without.references, 1u);
    }
    ASSERT_EQ(Remove(), STATUS_SUCCESS);
    EXPECT_EQ(second.references, 1u);
}

TEST_F(AdapterPower, WithoutPowerManagementTheStateIsStillKept) {
    // SetUp has registered power_, so the device is removed and added anew to get one without
    // power management.
    ASSERT_EQ(Remove(), STATUS_SUCCESS);
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    EXPECT_FALSE(sim::portcls::HasPowerManagement(fdo_));
    g_log.clear();
    EXPECT_EQ(sim::portcls::SetDevicePower(fdo_, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(g_log, std::vector<std::string>{"bus power 0x2 D3"});
    EXPECT_EQ(sim::portcls::DevicePower(fdo_), PowerDeviceD3);
}

}  // namespace
}  // namespace pctest
