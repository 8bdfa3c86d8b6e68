/* Stands in for libserialport's port listing when preloaded into a process that cannot replace
   the library's lister (a Python interpreter): the "ports" are the entries of the folder named by
   QV_FAKE_SERIAL_PORT_FOLDER. Only listing is replaced; ports are opened by path as before. */
#include <dirent.h>
#include <stdlib.h>
#include <string.h>

struct sp_port {
    char* name;
};

int sp_list_ports(struct sp_port*** list)
{
    const char* folder = getenv("QV_FAKE_SERIAL_PORT_FOLDER");
    size_t count = 0;
    struct sp_port** ports = calloc(64, sizeof *ports);
    if (!ports)
        return -3;
    DIR* dir = folder ? opendir(folder) : NULL;
    if (dir) {
        struct dirent* entry;
        while (count < 63 && (entry = readdir(dir))) {
            if (entry->d_name[0] == '.')
                continue;
            struct sp_port* port = malloc(sizeof *port);
            port->name = malloc(strlen(folder) + strlen(entry->d_name) + 2);
            strcpy(port->name, folder);
            strcat(port->name, "/");
            strcat(port->name, entry->d_name);
            ports[count++] = port;
        }
        closedir(dir);
    }
    *list = ports;
    return 0;
}

char* sp_get_port_name(const struct sp_port* port) { return port ? port->name : NULL; }

void sp_free_port_list(struct sp_port** list)
{
    if (!list)
        return;
    for (struct sp_port** p = list; *p; ++p) {
        free((*p)->name);
        free(*p);
    }
    free(list);
}
