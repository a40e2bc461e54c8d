// The event dispatcher and its handler table.

#include "output/event.hpp"

#include "core/context.hpp"

const event_handlers event_handlers_table[] = {
    {0, nullptr},
};

void event(context *cnt, int type, unsigned char *image, char *filename, void *eventdata,
           struct tm *tm) {
    for (const event_handlers *row = event_handlers_table; row->handler; ++row) {
        if (row->type & type) row->handler(cnt, type, image, filename, eventdata, tm);
    }
}
