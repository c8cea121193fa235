// An output area whose room ends right before an inaccessible page: a write
// past the room given faults at once.
#ifndef GUARDED_AREA_H
#define GUARDED_AREA_H

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

struct guarded_area {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    char *base;
    guarded_area()
    {
        base = static_cast<char *>(
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base, MAP_FAILED);
        EXPECT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    }
    ~guarded_area() { munmap(base, 2 * page); }
    guarded_area(const guarded_area &) = delete;
    guarded_area &operator=(const guarded_area &) = delete;
    // The last n bytes before the inaccessible page.
    char *room(size_t n) { return base + page - n; }
};

#endif
