// A set-uid program that turns every uid and gid of its to root's and then
// sleeps until a signal ends it, as a password or login-shell changer does
// after its user's own login. The tests make a copy of it set-uid root and
// start it as an unprivileged user, under whatever name and with whatever
// words that user likes. Built without the sanitizers: a set-uid program
// runs without the environment they read.

#include <unistd.h>

int main() {
    if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
        return 1;
    }
    for (;;) {
        ::pause();
    }
}
