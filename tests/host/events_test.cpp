// Event delivery: only to clients that follow the device, the link only as sole owner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "protocol/replies.h"

namespace {

using host_test::ListedDevices;
using host_test::WaitUntil;
using Texts = std::vector<std::string>;

class HostEvents : public ListedDevices {};

TEST_F(HostEvents, QueuedOnlyOnSubscribedClients) {
    VELTDriver* d = Device("Door");
    const int id = d->Id();
    VELTClient* all = Client();       // follows every event
    VELTClient* card = Client();      // follows CARD only
    VELTClient* silent = Client();    // subscribed, no events
    VELTClient* stranger = Client();  // no subscription at all
    VELTClient* link = Client(true);  // follows everything, owns nothing yet
    ASSERT_TRUE(d->AttachOwner(all));
    all->AddSubscription(id);
    all->RegisterEvents(id, "");
    card->AddSubscription(id);
    card->RegisterEvents(id, "CARD");
    silent->AddSubscription(id);
    link->AddSubscription(id);
    link->RegisterEvents(id, "");
    ASSERT_TRUE(d->AttachOwner(link));  // shares the device with the local owner

    const std::string cardEvent =
        "<Event DeviceId='" + std::to_string(id) + "' Event='CARD' Value='42'/>";
    const std::string doorEvent =
        "<Event DeviceId='" + std::to_string(id) + "' Event='DOOR'>open</Event>";
    host.sendEvent(id, "CARD", "42", nullptr);
    host.sendEvent(id, "DOOR", nullptr, "open");
    host.sendEvent(id + 1000, "CARD", "1", nullptr);  // no such device

    EXPECT_EQ((Texts{cardEvent, doorEvent}), all->QueuedTexts());
    EXPECT_EQ((Texts{cardEvent}), card->QueuedTexts());
    EXPECT_TRUE(silent->QueuedTexts().empty());
    EXPECT_TRUE(stranger->QueuedTexts().empty());
    EXPECT_TRUE(link->QueuedTexts().empty());  // a local client owns the device

    // Once the local owner has gone, the link is the owner and hears the device.
    ASSERT_TRUE(d->DetachOwner(all));
    host.sendEvent(id, "CARD", "42", nullptr);
    EXPECT_EQ((Texts{cardEvent}), link->QueuedTexts());

    // Events are queued as events: an Invoke drops them.
    all->ClearQueue();
    EXPECT_TRUE(all->QueuedTexts().empty());
}

TEST_F(HostEvents, LinkThatDoesNotOwnTheDeviceHearsNothing) {
    VELTDriver* d = Device("Door");
    VELTClient* link = Client(true);
    link->AddSubscription(d->Id());
    link->RegisterEvents(d->Id(), "");
    host.sendEvent(d->Id(), "CARD", nullptr, nullptr);
    EXPECT_TRUE(link->QueuedTexts().empty());
    ASSERT_TRUE(d->AttachOwner(link));
    host.sendEvent(d->Id(), "CARD", nullptr, nullptr);
    EXPECT_EQ((Texts{"<Event DeviceId='" + std::to_string(d->Id()) + "' Event='CARD'/>"}),
              link->QueuedTexts());
}

// The device's own thread raises the event while performing an action.
TEST_F(HostEvents, RaisedByThePlugInThread) {
    VELTDriver* d = Device("Reader", {{"action.Read.event", "CARD|7|"}});
    VELTClient* owner = Client();
    ASSERT_TRUE(d->AttachOwner(owner));
    owner->AddSubscription(d->Id());
    owner->RegisterEvents(d->Id(), "CARD");
    Invoke(owner, d, "Read");
    ASSERT_TRUE(Collect(owner, 2));
    Texts texts = owner->QueuedTexts();
    EXPECT_EQ("<Event DeviceId='" + std::to_string(d->Id()) + "' Event='CARD' Value='7'/>",
              texts[0]);
    EXPECT_EQ(0u, texts[1].find("<GenericResponse Valid='true' ErrorCode='0'><Response "));
}

// Events raised from many device threads while clients come and go stay consistent.
TEST_F(HostEvents, ConcurrentEventsAndClientChanges) {
    VELTDriver* d = Device("Busy", {{"event.periodic", "TICK|{n}|"}}, {{"event.interval", 1}});
    VELTClient* steady = Client();
    steady->AddSubscription(d->Id());
    steady->RegisterEvents(d->Id(), "TICK");
    for (int round = 0; round < 50; ++round) {
        VELTClient* passing = Client();
        passing->AddSubscription(d->Id());
        passing->RegisterEvents(d->Id(), "");
        lstVELTClient.Remove(passing);
    }
    EXPECT_TRUE(WaitUntil([&] { return steady->QueuedTexts().size() >= 20; }));
}

}  // namespace
