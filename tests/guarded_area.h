// An output area whose room ends right before an inaccessible page: a write
// past the room given faults at once.
#ifndef GUARDED_AREA_H
#define GUARDED_AREA_H

#include <string.h>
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

// The same for any room: as many pages as the largest room asked for so
// far, then the inaccessible one; the room given ends right before it.
struct guarded_rooms {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    char *base = nullptr;
    size_t pages = 0;  // accessible ones
    guarded_rooms() = default;
    ~guarded_rooms()
    {
        if (base != nullptr)
            munmap(base, (pages + 1) * page);
    }
    guarded_rooms(const guarded_rooms &) = delete;
    guarded_rooms &operator=(const guarded_rooms &) = delete;
    // The last n bytes before the inaccessible page, filled with fill.
    char *room(size_t n, char fill)
    {
        const size_t need = (n + page - 1) / page;
        if (base == nullptr || need > pages) {
            if (base != nullptr)
                munmap(base, (pages + 1) * page);
            pages = need > 0 ? need : 1;
            void *p = mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            EXPECT_NE(p, MAP_FAILED);
            base = static_cast<char *>(p);
            EXPECT_EQ(mprotect(base + pages * page, page, PROT_NONE), 0);
        }
        char *r = base + pages * page - n;
        memset(r, fill, n);
        return r;
    }
};

#endif
