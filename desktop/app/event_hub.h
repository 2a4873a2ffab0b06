#pragma once
// Messages for the pages' event streams. Each page (client id) has a queue that one connection
// at a time drains. Lately written messages are kept for a reconnect that missed them, within
// a bound (kReplayMessages, kReplayBytes). A page with no connection for kForgetClientAfter is
// forgotten (it was reloaded or closed), unless a call of it still runs.
//
// Answers to a page's calls are also kept by call number (same bounds, and always the newest),
// so a page whose stream broke can ask which of its calls were answered meanwhile (`resync`).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/lifetime.h"
#include "base/jsonio.h"

namespace lumora {

class EventHub {
public:
    static constexpr auto kForgetClientAfter = std::chrono::minutes(2);
    static constexpr size_t kReplayBytes = 4u * 1024 * 1024;
    static constexpr size_t kReplayMessages = 256;

    enum class Wait { Ready, Idle, Closed };

    explicit EventHub(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

    void toClient(const std::string& client, const json& message) { toClient(client, dumpWireJSON(message)); }
    // A message already written as JSON text.
    void toClient(const std::string& client, std::string text);
    void toAll(const json& message);

    // A call of the page was accepted and runs now.
    void begin(const std::string& client, uint64_t call);
    // The call's answer (`text` is its whole message): sent on the stream and kept by number.
    void finish(const std::string& client, uint64_t call, std::string text);
    // For the page's calls `calls`: {"running":[numbers still running],"answers":[kept answer
    // messages]}. A call in neither was answered and its answer is gone, or never ran.
    std::string resync(const std::string& client, const std::vector<uint64_t>& calls);

    // A new connection takes the client over; messages after `lastEventId` it has already
    // been sent are sent again. Returns the connection's number.
    uint64_t attach(const std::string& client, std::optional<uint64_t> lastEventId);
    void detach(const std::string& client, uint64_t connection);

    // Waits up to `d` for messages; on Ready `out` holds the SSE frames to write. The writer
    // asks again only after the frames it was last given are written.
    Wait next(const std::string& client, uint64_t connection, std::chrono::milliseconds d, std::string& out);

    // Waits up to `d` until every connected page has been written all its messages (the
    // program is ending: answers already made must reach their pages). Pages with no
    // connection cannot be reached and are not waited for.
    bool waitDelivered(std::chrono::milliseconds d);

    // Ends every stream; later waits answer Closed.
    void close();

    // Pages the hub still knows (tests).
    bool knows(const std::string& client);

private:
    using Text = std::shared_ptr<const std::string>;  // one copy of a message, however often kept
    struct Message {
        uint64_t seq;
        Text text;
    };
    struct Answer {
        uint64_t call;
        Text text;
    };
    struct ClientState {
        std::deque<Message> queue;
        std::deque<Message> sent;
        size_t sentBytes = 0;
        std::set<uint64_t> running;
        std::deque<Answer> answers;
        size_t answerBytes = 0;
        uint64_t connection = 0;
        bool writing = false;  // frames handed to the connection and not yet confirmed written
        Clock::TimePoint lastSeen{};
    };
    void sweep();
    ClientState& clientLocked(const std::string& client);

    std::shared_ptr<Clock> clock_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<std::string, ClientState> clients_;
    uint64_t seq_ = 0;
    uint64_t connections_ = 0;
    bool closed_ = false;
};

}  // namespace lumora
