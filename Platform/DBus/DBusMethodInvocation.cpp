#include "Platform/DBus/DBusMethodInvocation.h"

namespace orbilane {

DBusMethodInvocation::DBusMethodInvocation(Call call, std::function<void(DBusReply)> answer)
    : state_(std::make_shared<State>()) {
    state_->call = std::move(call);
    state_->answer = std::move(answer);
}

void DBusMethodInvocation::reply(std::vector<DBusValue> values) const { state_->send(std::move(values)); }

void DBusMethodInvocation::fail(DBusError error) const { state_->send(unexpected(std::move(error))); }

void DBusMethodInvocation::State::send(DBusReply reply) {
    if (answered.exchange(true)) return;
    if (auto fn = std::exchange(answer, nullptr)) fn(std::move(reply));
}

DBusMethodInvocation::State::~State() {
    send(unexpected(DBusError{DBusError::failed, "The service did not answer " + call.member}));
}

}  // namespace orbilane
