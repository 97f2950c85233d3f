// Raw command blobs through scsSend, the shared reply callbacks, and commands refused with 221.
#include "tests/tcs/sensorctl/fixture.h"

#include "tcs/sensorctl/protocol/command_blob.h"
#include "tcs/sensorctl/protocol/sensor_commands.h"
#include "tcs/sensorctl/protocol/sync_commands.h"
#include "tcs/sensorctl/protocol/wire_builders.h"

namespace {

using scstest::SensorControl;
using Bytes = std::vector<uint8_t>;

// Fixture that gives each test an open handle on one attached, activated sensor. SetUp creates a
// client, plugs and attaches a device, sets its reply parser, and only then opens the handle. Each
// ASSERT stops SetUp at the first failure, so later fields stay null.
class CommandBlob : public SensorControl {
protected:
    void SetUp() override {
        SensorControl::SetUp();
        ASSERT_EQ(scsClientCreate(subsystem_, &client_), TCS_RESULT_OK);
        device_ = plugAndAttach();
        ASSERT_NE(device_, nullptr);
        activate(device_);
        // Set before scsSensorOpen, so every command issued through handle_ has its reply parsed
        // with the V4 parser.
        device_->replyParser = scsSensorParseReply_V4;
        ASSERT_EQ(scsSensorOpen(client_, device_->name, &handle_), TCS_RESULT_OK);
    }
    ScsClient* client_ = nullptr;
    ScsSensorDevice* device_ = nullptr;
    ScsSensor* handle_ = nullptr;
};

TEST_F(CommandBlob, SentAsItStandsAndAnsweredThroughTheGenericCallback) {
    ScsWaitContext wait{};
    // A sentinel value: reading 0 after the wait shows the generic callback wrote the sensor's
    // status.
    wait.status = 0xFFFF;
    // The event the reply wait blocks on. It is freed at the end of this first part.
    wait.event = palEventAlloc(0, 0, nullptr);
    ASSERT_NE(wait.event, nullptr);
    // Ten bytes sent exactly as given. The check against the command log compares them byte for
    // byte.
    const Bytes poke = {8, 0, 0x30, 0, 0, 1, 0, 0, 0, 4};
    uint32_t transaction = 0;
    // A null blob, a null callback or a null transaction out-pointer each return 17, and none of
    // them gives a transaction to wait on.
    EXPECT_EQ(scsSensorSendCommandBlob(handle_, nullptr, 10, 2, scsSensorGenericCB, &wait, &transaction), 17u);
    EXPECT_EQ(scsSensorSendCommandBlob(handle_, poke.data(), 10, 2, nullptr, &wait, &transaction), 17u);
    EXPECT_EQ(scsSensorSendCommandBlob(handle_, poke.data(), 10, 2, scsSensorGenericCB, &wait, nullptr), 17u);
    // Length 10, the whole blob; the reply is routed to scsSensorGenericCB with &wait as its
    // context.
    ASSERT_EQ(scsSensorSendCommandBlob(handle_, poke.data(), uint32_t(poke.size()), 2, scsSensorGenericCB, &wait,
                                       &transaction), 0u);
    // Waits on the event for this transaction, bounded by kHangMs, so a lost reply fails the test
    // instead of hanging.
    ASSERT_EQ(scsSensorWaitForCommandReply(handle_, wait.event, tovtest::kHangMs, transaction), 0u);
    EXPECT_EQ(wait.status, 0u);
    EXPECT_EQ(simusb::commandLog(sensor_).back(), poke);
    palEventFree(wait.event);

    ScsWaitContext buffer{};
    // The buffer callback copies the status and length it is given into the context: 49 and 12
    // come back in the two fields.
    EXPECT_EQ(scsSensorGenericBufferCallback(&buffer, 49, nullptr, 12, nullptr), 0u);
    EXPECT_EQ(buffer.status, 49u);
    EXPECT_EQ(buffer.length, 12u);
    // Records length 64 and returns 7, which the message ties to the buffer not being posted
    // again.
    EXPECT_EQ(scsSPIBulkReadCB(&buffer, 0, nullptr, 64, nullptr), 7u) << "not posted again";
    EXPECT_EQ(buffer.length, 64u);
    // A null context returns 17.
    EXPECT_EQ(scsSensorGenericCB(nullptr, 0, nullptr), 17u);
}

// Every call and every command of the on-sensor database, storage partitions, tokens and the other
// commands the firmware has no support for: 221, and nothing reaches the bus.
TEST_F(CommandBlob, CommandsWithoutFirmwareSupportSendNothing) {
    // Log size before the refused calls; an unchanged size at the end shows none of them reached
    // the bus.
    const size_t before = simusb::commandLog(sensor_).size();
    for (auto refused :
         {scsSensorSendVipCreateClientAuthToken, scsSensorSendVipProvisionOtpSeed, scsSensorSendVipCreateTotpToken,
          scsSensorSendFidoCreateAuthData, scsSensorSendFidoProvisionOtpSeed, scsSensorSendFidoCreateHotpToken,
          scsSensorGetCFGTSBL, scsSensorSetLEDStateEx2, scsSensorSPIFlash, scsSensorInplacePatch, scsSensorStorageInfoGet,
          scsSensorStoragePartFormat, scsSensorStoragePartRead, scsSensorStoragePartWrite, scsSensorStorageFWPartValidate,
          scsSensorStorageFWPartInfoGet, scsSensorDbInfoGet, scsSensorDbObjectInfoGet, scsSensorDbObjectCreate,
          scsSensorDbObjectDelete, scsSensorDbObjectDataGet, scsSensorDbUserInfoGet, scsSensorDbObjectRestore,
          scsSensorDbSystemParamGet, scsSensorDbSystemParamSet, scsSensorDbContainerInfoGet, scsSensorGetCertificateEx,
          scsSensorTakeOwnershipWithKeysEx}) {
        // Each of these entry points takes only the handle, and each returns 221.
        EXPECT_EQ(refused(handle_), 221u);
    }
    // Their wire builders, reached through the command path as any work item is.
    for (uint32_t wit :
         {scsWITSensor_CMD_INPLACE_PATCH, scsWITSensor_CMD_GET_CFGTSBL, scsWITSensor_CMD_SPI_FLASH,
          scsWITSensor_CMD_LED_EX_2, scsWITSensor_CMD_TAKE_OWNERSHIP_EX2, scsWITSensor_CMD_GET_CERTIFICATE_EX,
          scsWITSensor_CMD_STORAGE_INFO_GET, scsWITSensor_CMD_STORAGE_PART_FORMAT, scsWITSensor_CMD_STORAGE_PART_READ,
          scsWITSensor_CMD_STORAGE_PART_WRITE, scsWITSensor_CMD_STORAGE_FWPART_VALIDATE,
          scsWITSensor_CMD_STORAGE_FWPART_INFO_GET, scsWITSensor_CMD_DB_INFO_GET, scsWITSensor_CMD_DB_OBJECT_CREATE,
          scsWITSensor_CMD_DB_OBJECT_DELETE, scsWITSensor_CMD_DB_OBJECT_INFO_GET, scsWITSensor_CMD_DB_OBJECT_DATA_GET,
          scsWITSensor_CMD_DB_OBJECT_RESTORE, scsWITSensor_CMD_DB_USER_INFO_GET, scsWITSensor_CMD_DB_SYSTEM_PARAM_GET,
          scsWITSensor_CMD_DB_SYSTEM_PARAM_SET, scsWITSensor_CMD_DB_USER_CONTAINER_INFO_GET}) {
        uint8_t reply[16];
        // In/out length: the reply buffer's capacity, 16 bytes.
        uint32_t length = sizeof reply;
        // On failure, the message names the item from gScsWitList.
        EXPECT_EQ(scsRunCommand(handle_, wit, nullptr, 0, 1000, reply, &length), 221u) << gScsWitList[wit].name;
    }
    EXPECT_EQ(simusb::commandLog(sensor_).size(), before);
}

}  // namespace
