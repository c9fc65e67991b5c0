#include "zv_service_launcher.h"

#include <unistd.h>

pid_t zv_start_stand_in_init()
{
    pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    return pid;
}
