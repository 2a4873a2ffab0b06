#include "app/event_hub.h"

namespace lumora {

EventHub::ClientState& EventHub::clientLocked(const std::string& client) {
    auto [it, added] = clients_.try_emplace(client);
    if (added) it->second.lastSeen = clock_->now();
    return it->second;
}

void EventHub::toClient(const std::string& client, std::string text) {
    std::lock_guard lock(mu_);
    sweep();
    clientLocked(client).queue.push_back({++seq_, std::move(text)});
    cv_.notify_all();
}

void EventHub::toAll(const json& message) {
    std::string text = dumpWireJSON(message);
    std::lock_guard lock(mu_);
    sweep();
    for (auto& [id, c] : clients_) c.queue.push_back({++seq_, text});
    cv_.notify_all();
}

uint64_t EventHub::attach(const std::string& client, std::optional<uint64_t> lastEventId) {
    std::lock_guard lock(mu_);
    sweep();
    auto& c = clientLocked(client);
    c.connection = ++connections_;
    c.lastSeen = clock_->now();
    if (lastEventId) {
        std::deque<Message> again;
        for (auto& m : c.sent)
            if (m.seq > *lastEventId) again.push_back(std::move(m));
        for (auto it = again.rbegin(); it != again.rend(); ++it) c.queue.push_front(std::move(*it));
    }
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
        it->second.writing = false;
        cv_.notify_all();
    }
}

bool EventHub::waitDelivered(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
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
        out += "id: " + std::to_string(m.seq) + "\ndata: ";
        out.reserve(out.size() + m.text.size() + 2);  // a library answer is tens of MB: one copy
        out += m.text;
        out += "\n\n";
        c->sentBytes += m.text.size();
        c->sent.push_back(std::move(m));
    }
    c->writing = true;
    while (!c->sent.empty() && (c->sent.size() > kReplayMessages || c->sentBytes > kReplayBytes)) {
        c->sentBytes -= c->sent.front().text.size();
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
        if (it->second.connection == 0 && now - it->second.lastSeen > kForgetClientAfter)
            it = clients_.erase(it);
        else
            ++it;
    }
}

}  // namespace lumora
