/*
 * Routes messages to each page's event stream under one mutex and condition variable. toClient,
 * toAll and finish append sequence-numbered messages to a page's queue, and next drains that queue
 * into SSE frames for the connection that currently owns the page. attach and detach hand
 * ownership from one connection to the next. Sent messages and call answers are kept in bounded
 * deques, for replay after a reconnect and for resync. Every entry point except detach, next,
 * waitDelivered and close first sweeps away idle pages. Texts are shared pointers, so a broadcast,
 * or an answer kept in several places, is stored as one copy.
 */
#include "app/event_hub.h"

namespace lumora {

// The caller holds mu_. A new page starts with lastSeen set to now; otherwise its default time
// point would make the sweep drop it at once.
EventHub::ClientState& EventHub::clientLocked(const std::string& client) {
    auto [it, added] = clients_.try_emplace(client);
    if (added) it->second.lastSeen = clock_->now();
    return it->second;
}

void EventHub::toClient(const std::string& client, std::string text) {
    std::lock_guard lock(mu_);
    sweep();
    // seq_ is shared by all pages, so one page's ids rise but can have gaps.
    clientLocked(client).queue.push_back({++seq_, std::make_shared<const std::string>(std::move(text))});
    cv_.notify_all();
}

void EventHub::toAll(const json& message) {
    // The message is serialized once, outside the lock.
    auto text = std::make_shared<const std::string>(dumpWireJSON(message));
    std::lock_guard lock(mu_);
    sweep();
    // Only pages already known receive it; a page that appears later does not.
    for (auto& [id, c] : clients_) c.queue.push_back({++seq_, text});
    cv_.notify_all();
}

void EventHub::begin(const std::string& client, uint64_t call) {
    std::lock_guard lock(mu_);
    sweep();
    // While a call is in the running set, the sweep keeps the page.
    clientLocked(client).running.insert(call);
}

void EventHub::finish(const std::string& client, uint64_t call, std::string text) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(mu_);
    sweep();
    auto& c = clientLocked(client);
    c.running.erase(call);
    // A page that is away gets its time to come back from the answer on.
    if (c.connection == 0) c.lastSeen = clock_->now();
    c.queue.push_back({++seq_, shared});
    c.answers.push_back({call, shared});
    c.answerBytes += shared->size();
    // The newest answer stays however large (a library listing): it is the one most likely
    // to be asked for again.
    while (c.answers.size() > 1 && (c.answers.size() > kReplayMessages || c.answerBytes > kReplayBytes)) {
        c.answerBytes -= c.answers.front().text->size();
        c.answers.pop_front();
    }
    cv_.notify_all();
}

std::string EventHub::resync(const std::string& client, const std::vector<uint64_t>& calls) {
    std::lock_guard lock(mu_);
    sweep();
    // The JSON is assembled by hand; kept answers are already whole messages and are spliced in
    // verbatim. An unknown page gives {"running":[],"answers":[]}.
    std::string running = "[", answers = "[";
    auto it = clients_.find(client);
    if (it != clients_.end()) {
        const auto& c = it->second;
        for (uint64_t call : calls) {
            // A running call is not looked for among the answers.
            if (c.running.count(call)) {
                running += (running.size() > 1 ? "," : "") + std::to_string(call);
                continue;
            }
            for (const auto& a : c.answers)
                if (a.call == call) {
                    if (answers.size() > 1) answers += ',';
                    answers += *a.text;
                    break;
                }
        }
    }
    return "{\"running\":" + running + "],\"answers\":" + answers + "]}";
}

uint64_t EventHub::attach(const std::string& client, std::optional<uint64_t> lastEventId) {
    std::lock_guard lock(mu_);
    sweep();
    auto& c = clientLocked(client);
    // A new number supersedes the previous connection: its next then finds no owner and returns
    // Closed, and its later detach is ignored.
    c.connection = ++connections_;
    c.lastSeen = clock_->now();
    // The replayed messages go before anything already queued, keeping their order. For example,
    // with sent 5,6,7 and lastEventId 5, the queue starts 6,7.
    if (lastEventId) {
        std::deque<Message> again;
        for (auto& m : c.sent)
            if (m.seq > *lastEventId) again.push_back(std::move(m));
        for (auto it = again.rbegin(); it != again.rend(); ++it) c.queue.push_front(std::move(*it));
    }
    // Without a lastEventId, everything sent earlier is dropped from replay.
    c.sent.clear();
    c.sentBytes = 0;
    cv_.notify_all();
    return c.connection;
}

void EventHub::detach(const std::string& client, uint64_t connection) {
    std::lock_guard lock(mu_);
    auto it = clients_.find(client);
    if (it != clients_.end() && it->second.connection == connection) {
        it->second.connection = 0;
        it->second.lastSeen = clock_->now();
        // Clearing writing keeps waitDelivered from waiting on a page that has gone away.
        it->second.writing = false;
        cv_.notify_all();
    }
}

bool EventHub::waitDelivered(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // Returns false if time runs out while some connected page still has queued or unconfirmed
    // frames.
    return cv_.wait_for(lock, d, [&] {
        for (const auto& [id, c] : clients_)
            if (c.connection != 0 && (c.writing || !c.queue.empty())) return false;
        return true;
    });
}

EventHub::Wait EventHub::next(const std::string& client, uint64_t connection, std::chrono::milliseconds d,
                              std::string& out) {
    std::unique_lock lock(mu_);
    auto owned = [&]() -> ClientState* {
        auto it = clients_.find(client);
        return it != clients_.end() && it->second.connection == connection ? &it->second : nullptr;
    };
    // A new call to next means the frames from the last call were written, so waitDelivered is
    // woken.
    if (ClientState* c = owned(); c && c->writing) {
        c->writing = false;
        cv_.notify_all();
    }
    cv_.wait_for(lock, d, [&] {
        ClientState* c = owned();
        return closed_ || !c || !c->queue.empty();
    });
    ClientState* c = owned();
    if (closed_ || !c) return Wait::Closed;
    if (c->queue.empty()) return Wait::Idle;
    out.clear();
    while (!c->queue.empty()) {
        Message m = std::move(c->queue.front());
        c->queue.pop_front();
        // The id is the sequence number that a reconnect hands back to attach as lastEventId.
        out += "id: " + std::to_string(m.seq) + "\ndata: ";
        out.reserve(out.size() + m.text->size() + 2);  // a library answer is tens of MB: one copy
        out += *m.text;
        out += "\n\n";
        c->sentBytes += m.text->size();
        c->sent.push_back(std::move(m));
    }
    c->writing = true;
    // Unlike answers, the newest is not protected here: a single 5 MB message is dropped at once
    // and cannot be replayed.
    while (!c->sent.empty() && (c->sent.size() > kReplayMessages || c->sentBytes > kReplayBytes)) {
        c->sentBytes -= c->sent.front().text->size();
        c->sent.pop_front();
    }
    return Wait::Ready;
}

void EventHub::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

bool EventHub::knows(const std::string& client) {
    std::lock_guard lock(mu_);
    sweep();
    return clients_.count(client) > 0;
}

void EventHub::sweep() {
    auto now = clock_->now();
    for (auto it = clients_.begin(); it != clients_.end();) {
        const auto& c = it->second;
        // A page is forgotten only when it has no connection, no running call, and has not been
        // seen for more than two minutes.
        if (c.connection == 0 && c.running.empty() && now - c.lastSeen > kForgetClientAfter)
            it = clients_.erase(it);
        else
            ++it;
    }
}

}  // namespace lumora
