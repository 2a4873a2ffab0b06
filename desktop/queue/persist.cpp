/*
 * Reads and writes the queue snapshot file and decides when to write it. QueuePersister compares
 * the queue's change serial with the last written one: changed schedules a write kSaveDelayMs
 * ahead, runDue does it once due, and flush writes at once.
 */
#include "queue/persist.h"

#include <cerrno>
#include <sys/stat.h>

#include "base/fileio.h"

namespace lumora::queue {

Result<StoredSnapshot> QueueFile::load() const {
    struct stat st {};
    // Only a file that does not exist reads as empty; any other stat failure falls through to
    // readFile, which reports its error.
    if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return {};
    Result<std::string> text = readFile(path_);
    if (!text.ok()) return Result<StoredSnapshot>::fail(wrap("读取任务队列失败", text.err));
    return {parseSnapshot(text.value), {}};
}

Error QueueFile::save(const std::string& text) const {
    Result<FileLock> lock = FileLock::lockBeside(path_);
    if (!lock.ok()) return wrap("保存任务队列失败", lock.err);
    removeLeftoverTemps(path_);
    Error err = writeFileAtomic(path_, text, 0600);
    return err ? wrap("保存任务队列失败", err) : Error{};
}

void QueuePersister::changed() {
    // A write already scheduled is not pushed back, so steady changes still write every 400 ms.
    if (due_ || q_.changeSerial() == saved_) return;
    due_ = clock_.nowMs() + kSaveDelayMs;
}

void QueuePersister::runDue() {
    if (!due_ || clock_.nowMs() < *due_) return;
    write();
}

void QueuePersister::flush() {
    if (q_.changeSerial() == saved_) {
        due_.reset();
        return;
    }
    write();
}

void QueuePersister::write() {
    due_.reset();
    saved_ = q_.changeSerial();
    ++writes_;
    // a failed write keeps the previous file; the next change tries again
    lastError_ = write_(snapshotText(q_.state(), clock_.nowMs()));
}

}  // namespace lumora::queue
