#pragma once
// One call of a method we export, as its handler gets it. Copies share the call; answer it
// once, now or later, from any thread. A call whose last copy goes away unanswered is
// answered with DBusError::failed, so a caller never waits for nothing.

#include "Platform/DBus/DBusError.h"
#include "Platform/DBus/DBusValue.h"
#include "Platform/Result.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orbilane {

using DBusReply = Result<std::vector<DBusValue>, DBusError>;

class DBusMethodInvocation {
public:
    struct Call {
        std::string sender;
        std::string path;
        std::string interface;
        std::string member;
        std::vector<DBusValue> args;
    };

    // `answer` sends the reply; it runs at most once.
    DBusMethodInvocation(Call call, std::function<void(DBusReply)> answer);

    const std::string& sender() const { return state_->call.sender; }
    const std::string& path() const { return state_->call.path; }
    const std::string& interface() const { return state_->call.interface; }
    const std::string& member() const { return state_->call.member; }
    const std::vector<DBusValue>& args() const { return state_->call.args; }

    // The first answer counts; later ones are ignored.
    void reply(std::vector<DBusValue> values = {}) const;
    void fail(DBusError error) const;
    bool isAnswered() const { return state_->answered.load(); }

private:
    struct State {
        Call call;
        std::function<void(DBusReply)> answer;
        std::atomic<bool> answered{false};

        ~State();
        void send(DBusReply reply);
    };

    std::shared_ptr<State> state_;
};

}  // namespace orbilane
