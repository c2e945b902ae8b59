// An observable subject: a table of callbacks called in order with the backend
// runtime an event happened on.
#include "monitor/subject.h"

#include <new>

#include "core/log.h"

// A failed allocation gives a null pointer instead of an exception; subject_observe and
// subject_notify_all both accept null and do nothing.
std::unique_ptr<observable_subject> new_observable_subject()
{
    return std::unique_ptr<observable_subject>(new (std::nothrow) observable_subject{});
}

void destroy_observable_subject(std::unique_ptr<observable_subject> subject)
{
    subject.reset();
}

observable_subject *subject_observe(observable_subject *subject, observer_fn fn)
{
    if (!subject || !fn)
        return subject;
    if (subject->count >= SUBJECT_MAX_OBSERVERS) {
        applog(LOG_LEVEL_ERR, "observer table full, observer not added");
        return subject;
    }
    // The slot is filled before the subject is handed back, and null callbacks were refused above,
    // so subject_notify_all can call each slot below count without a check.
    subject->observers[static_cast<size_t>(subject->count++)] = fn;
    return subject;
}

void subject_notify_all(const observable_subject *subject, backend_runtime *rt)
{
    if (!subject)
        return;
    for (int i = 0; i < subject->count; ++i)
        subject->observers[static_cast<size_t>(i)](rt);
}
