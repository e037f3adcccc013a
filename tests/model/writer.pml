/*
 * The one writer's protocol (plugin/writer.h), for spin to check in every
 * interleaving. Two start-ups, each in a thread of its own, and two
 * changing threads share a file of two keys of one group: k0, which
 * objects a and b share (the same id; a comes first in the host's array),
 * and k1, which only a has. The changing threads have fixed roles: one
 * sets a's k0, the other b's. One getter in a change's run may once wait
 * for start-up 0's thread to run its main context, which it does once
 * plugin_init() has returned (WAITS). The file starts as the objects hold
 * it, or also with a group beyond the host's (STALE). With BUMPS, one of
 * a's getters may once set a's other key and notify of it: 1, held back in
 * start-up 1's thread; 2, a "notify" that re-enters the handler in a's
 * change's run.
 *
 * Each step names, as name(), the function of the writer (or of the
 * handler and start-up that call it) it stands for; tests/model/check
 * checks that each name cited is one of plugin/. Values are counters: a
 * set adds 1 to a's value and 4 to b's, so that no two values of a key meet
 * once set. A thread's steps that only touch its own data are folded into
 * the next step that others can see; what a step leaves behind that no
 * later step reads is set to 0 again, so that states that differ in it
 * only are one.
 *
 * The claims (docs/integrators.md):
 * - Every change ends in the file unless a later write of the same key
 *   replaces it: once all is done, each key holds a value read after the
 *   key's last set; k1 holds a's value as it is then, and k0, which a and b
 *   share, the value as it is then of one of them (whichever was written
 *   last: a start-up's reconcile may choose b after a's catch-up chose a,
 *   and a's catch-up be applied after it). The assertions at the end of
 *   init.
 * - Nothing older is written over something newer: no work of a start-up
 *   sets a key over the value a change's run wrote when that change was
 *   made after the work's value was read; the assertion in store().
 * - Start-up never waits for the lock: it only ever tries conf_mutex, and a
 *   start-up's thread that would wait for it fails the assertion in
 *   startup_lock(); were it let wait, it would meet the getter that waits
 *   for it, and neither would end.
 * - No work is left with nobody to apply it: once all is done, the queue
 *   is empty, every start-up's last work applied, conf_mutex free; the
 *   assertion at the end of init.
 * - No deadlock: spin's invalid end states (every process ends).
 * - No write when nothing moved: each write comes after a set, or from a
 *   file that differed from the objects as found; assert(moved).
 *
 * What the model leaves out, to the tests and the host fuzzer: the file's
 * loading and replacement failing, the prompt and the messages, groups
 * renamed, objects that vanish, the paths of several files, the lock of the
 * daemon's call, and more objects, keys and threads than these.
 *
 * The faults, each a switch (spin -DFAULT_NAME); tests/model/check says
 * which planted fault of the code each stands for.
 */

#ifndef BUMPS
#define BUMPS 0
#endif
#ifndef WAITS
#define WAITS 1
#endif
#ifndef STALE
#define STALE 1
#endif

#define A 0           /* the objects, in array order */
#define B 1
#define SLOTS 4       /* a start-up's last work: held back, catch-up */
#define ABSENT 255    /* a key the reconcile's rebuild dropped */

/* The writer's process-wide objects. */
byte conf;                      /* conf_mutex: 0 free, else its holder's _pid */
/* Under state_mutex: each atomic step that reads or updates them is one
 * hold of it, as it is never held while waiting. */
byte runs;
byte startups;
byte last_writes[2];            /* 0 for none */
chan queue = [4] of { byte };   /* work 2s: start-up s's reconcile; 2s + 1: its last */

/* The file: its two keys, and whether it holds a group beyond the host's. */
byte file[2];
bool stale;

/* The host: object o's key k is val[o * 2 + k]; b has no k1. */
byte val[3];
byte subs[2];                   /* each object's handlers connected */
byte first[2];                  /* each object's first subscription's mark, plus 1; 0: none */
bool returned;                  /* start-up 0's plugin_init() returned */

/* Start-up's work handed over, as plain data (startup_work.h). */
byte rec_mark[2];
byte rec_val[6];                /* the reconcile's values: [s * 3 + o * 2 + k] */
byte items[2];
byte item_key[2 * SLOTS];       /* the last work's: [s * SLOTS + i] */
byte item_val[2 * SLOTS];
byte item_mark[2 * SLOTS];

/* Ghosts: what the claims need, which the writer does not keep. */
byte sets[2];                   /* the sets of each key so far */
byte file_set[2];               /* the set whose run wrote the key last; 0: none */
byte file_seen[2];              /* sets[k] when the file's value was read */
byte rec_seen[6];               /* sets[k] when each value was read */
byte item_seen[2 * SLOTS];
bool moved;
bool bump_left = (BUMPS != 0);          /* the one getter that notifies */
bool wait_left = WAITS;          /* the one getter that waits for start-up 0's thread */

/* Scratch of one atomic step, 0 again at its end. Not hidden: declared
 * so, pan 6.5.2 reports faults that its own trail, run again, does not
 * show. */
byte h, hs, hk, hw;
byte load[2], load_set[2], load_seen[2], record[2];
bool changed;

/* The host sets object o's key k. */
inline host_set(o, k) {
  if :: o == A -> val[o * 2 + k] = val[o * 2 + k] + 1 :: else -> val[o * 2 + k] = val[o * 2 + k] + 4 fi;
  sets[k]++;
  moved = true
}

/* record_write(): under state_mutex, while a start-up is pending. */
inline record_write(k, n) {
  if :: startups > 0 && last_writes[k] < n -> last_writes[k] = n :: else fi
}

/* One of start-up's values, set by the rule into the loaded copy. */
inline store(k, v, m, seen) {
  if
  :: last_writes[k] > m -> skip                    /* apply(): written_since() */
  :: else ->
     if
     :: load[k] == v ->                            /* apply(): conf_differs() */
#ifndef FAULT_VALUE_HELD_ALREADY_NOT_RECORDED
        record_write(k, m);                        /* apply(): record_write() at once */
#endif
        if :: load_seen[k] < seen -> load_seen[k] = seen :: else fi
     :: else ->
        assert(load_set[k] <= seen);               /* nothing older over something newer */
        load[k] = v; load_set[k] = 0; load_seen[k] = seen; changed = true;   /* apply(): conf_store_value() */
        if :: record[k] < m -> record[k] = m :: else fi
     fi
  fi
}

/* Under conf_mutex, work w; the last work of a start-up ends it. */
inline apply(w) {
  hs = w / 2;
  load[0] = file[0]; load[1] = file[1];            /* apply(): load() */
  load_set[0] = file_set[0]; load_set[1] = file_set[1];
  load_seen[0] = file_seen[0]; load_seen[1] = file_seen[1];
  if
  :: w % 2 == 0 ->
     if
     :: stale ->                                   /* apply(): conf_reshape() keeps what written_since() */
        stale = false; changed = true;
        if :: last_writes[0] <= rec_mark[hs] -> load[0] = ABSENT; load_set[0] = 0; load_seen[0] = 0 :: else fi;
        if :: last_writes[1] <= rec_mark[hs] -> load[1] = ABSENT; load_set[1] = 0; load_seen[1] = 0 :: else fi
     :: else
     fi;
     h = 0;
     do
     :: h < 3 ->
        store(h % 2, rec_val[hs * 3 + h], rec_mark[hs], rec_seen[hs * 3 + h]);
        rec_val[hs * 3 + h] = 0; rec_seen[hs * 3 + h] = 0;
        h++
     :: else -> break
     od;
     rec_mark[hs] = 0
  :: else ->
     h = 0;
     do
     :: h < items[hs] ->
        hk = hs * SLOTS + h;
        store(item_key[hk], item_val[hk], item_mark[hk], item_seen[hk]);
        item_key[hk] = 0; item_val[hk] = 0; item_mark[hk] = 0; item_seen[hk] = 0;
        h++
     :: else -> break
     od;
     items[hs] = 0
  fi;
  if
  :: changed ->                                    /* apply(): replace() */
     assert(moved);                                /* no write when nothing moved */
     file[0] = load[0]; file[1] = load[1]; file_set[0] = load_set[0]; file_set[1] = load_set[1];
     file_seen[0] = load_seen[0]; file_seen[1] = load_seen[1];
#ifndef FAULT_STARTUP_WRITES_UNRECORDED
     record_write(0, record[0]);                   /* apply(): record_write() once replaced */
     record_write(1, record[1]);
#endif
     skip
  :: else ->                                       /* the file holds the values as read */
     if :: file_seen[0] < load_seen[0] -> file_seen[0] = load_seen[0] :: else fi;
     if :: file_seen[1] < load_seen[1] -> file_seen[1] = load_seen[1] :: else fi
  fi;
  if
  :: w % 2 == 1 ->                                 /* release(): the start-up's last work */
     startups--;
     if :: startups == 0 -> last_writes[0] = 0; last_writes[1] = 0 :: else fi
  :: else
  fi;
  h = 0; hs = 0; hk = 0; changed = false;
  load[0] = 0; load[1] = 0; load_set[0] = 0; load_set[1] = 0; load_seen[0] = 0; load_seen[1] = 0;
  record[0] = 0; record[1] = 0
}

/* Applies the work queued while conf_mutex was held, and releases it. */
inline release() {
#ifdef FAULT_HOLDER_DOES_NOT_LOOK_AGAIN
  atomic {                                         /* release(): next_or_release() once */
    if :: nempty(queue) -> queue?hw; apply(hw); hw = 0 :: empty(queue) fi;
    conf = 0
  }
#else
  do
  :: atomic { nempty(queue) -> queue?hw; apply(hw); hw = 0 }   /* release(): next_or_release(), apply() */
  :: atomic { empty(queue) -> conf = 0 }; break    /* next_or_release(): conf_mutex released before state_mutex */
  od;
  skip                                             /* (a break may not lead into a d_step) */
#endif
}

/* A start-up's thread where it would wait for conf_mutex. */
inline startup_lock() {
  assert(conf == 0);                               /* start-up never waits for the lock */
  conf == 0 -> conf = _pid
}

/* Applies the work just queued at once when conf_mutex is free. */
inline hand_over() {
#ifdef FAULT_STARTUP_WAITS_FOR_THE_LOCK
  atomic { startup_lock() };                       /* hand_over(): g_mutex_lock() */
  release()
#else
  if
  :: atomic { conf == 0 -> conf = _pid }; release()   /* hand_over(): g_mutex_trylock(), release() */
  :: conf != 0 -> skip                             /* the holder applies it */
  fi
#endif
}

/* One run of the handler in a changing thread, key k of object o, for set
 * seen; its getter may notify of the other key (deferred), or wait for
 * start-up 0's thread. */
inline change(o, k, seen) {
  d_step { runs++; number = runs };                /* writer_change(): writer_number() */
  atomic { conf == 0 -> conf = _pid };             /* writer_change(): conf_mutex */
  atomic {                                         /* change(): read_change(), then replace() */
    if
    :: BUMPS == 2 && bump_left && o == A ->        /* on_property_notify(): deferred */
       bump_left = false;
       host_set(o, 1 - k);
       deferred = subs[o]; deferred_seen = sets[1 - k]
    :: wait_left && !returned ->                   /* the getter waits for start-up 0's main context */
       wait_left = false;
       returned
    :: true
    fi;
    assert(moved);                                 /* no write when nothing moved */
    file[k] = val[o * 2 + k]; file_set[k] = seen; file_seen[k] = sets[k];  /* change(): conf_store_value(), replace() */
    record_write(k, number);                       /* change(): record_write() */
    number = 0
  };
  release()                                        /* writer_change(): release() */
}

/* on_property_notify() in a changing thread: the run, then the
 * notifications deferred meanwhile, each a run of its own. */
inline handler(o, k, seen) {
  change(o, k, seen);
  if
  :: deferred > 0 ->
     do
     :: deferred > 0 -> change(o, 1 - k, deferred_seen); deferred--
     :: else -> break
     od;
     deferred_seen = 0
  :: else
  fi
}

proctype changer(byte o) {
  byte n, number, deferred, seen, deferred_seen;

  d_step {                                         /* the host sets its k0, then "notify" */
    host_set(o, 0);
    seen = sets[0];
    n = subs[o]
  };
  if
  :: n > 0 ->
     do                                            /* on_property_notify(), once for each handler */
     :: n > 0 -> handler(o, 0, seen); n--
     :: else -> break
     od;
     seen = 0
  :: else
  fi
}

/* A notification of object o's key k in a start-up's thread, from a
 * getter that it calls: held back by each handler connected, under a
 * number of its own; the last, which decides, is kept. */
inline hold(o, k) {
  bump_left = false;
  host_set(o, k);
  if
  :: subs[o] > 0 ->
     held = true; held_obj = o; held_key = k;
#ifdef FAULT_HELD_BACK_TAKES_NO_NUMBER
     held_mark = runs                              /* on_property_notify(): writer_mark() */
#else
     runs++; held_mark = runs                      /* on_property_notify(): writer_number() */
#endif
  :: else
  fi
}

/* Start-up reads both keys of a, into v0 and v1 (seen0 and seen1: the
 * sets of each key then); either getter may set the other key. */
inline startup_read_a(v0, v1, seen0, seen1) {
  if
  :: BUMPS == 1 && s == 1 && bump_left -> hold(A, 1)
  :: true
  fi;
  v0 = val[0]; seen0 = sets[0];
  if
  :: BUMPS == 1 && s == 1 && bump_left -> hold(A, 0)
  :: true
  fi;
  v1 = val[1]; seen1 = sets[1]
}

/* startup_work_set() into the last work. */
inline add_item(k, v, m, seen) {
  hk = s * SLOTS + items[s];
  item_key[hk] = k; item_val[hk] = v; item_mark[hk] = m; item_seen[hk] = seen;
  items[s]++;
  hk = 0
}

/* notify_startup_held(): reads the notification held back, into the last
 * work under its own number. */
inline startup_held() {
  if
  :: held ->
     d_step {                                      /* notify_startup_held(): read_change(), startup_work_set() */
       add_item(held_key, val[held_obj * 2 + held_key], held_mark, sets[held_key]);
       held = false; held_obj = 0; held_key = 0; held_mark = 0
     }
  :: else
  fi
}

/* The subscription of object o: its catch-up's mark, the later of the
 * reconcile's and that of the object's first subscription. */
inline subscribe(o, mark_o) {
  subs[o]++;                                       /* notify_subscribe(): g_signal_connect_data() */
  d_step {                                         /* notify_subscribe(): writer_mark(), g_object_replace_qdata() */
    if :: first[o] == 0 -> first[o] = runs + 1 :: else fi;
#ifdef FAULT_CATCH_UP_MARKED_BY_ITS_OWN_SUBSCRIPTION
    mark_o = runs;
#else
    mark_o = first[o] - 1;
#endif
    if :: mark_o < mark -> mark_o = mark :: else fi   /* startup_subscribe(): std::max() */
  }
}

/* The catch-up of each object: what changed since the reconcile read it,
 * under its mark. */
inline catch_up_a() {
  atomic {                                         /* startup_catch_up(): conf_read_property(), conf_values_equal() */
    startup_read_a(now0, now1, seen0, seen1);
    if :: now0 != was[0] -> add_item(0, now0, mark_a, seen0) :: else fi;
    if :: now1 != was[1] -> add_item(1, now1, mark_a, seen1) :: else fi;
    now0 = 0; now1 = 0; seen0 = 0; seen1 = 0; was[0] = 0; was[1] = 0; mark_a = 0
  }
}

inline catch_up_b() {
  atomic {                                         /* startup_catch_up(): conf_read_property(), conf_values_equal() */
    if :: val[2] != was[2] -> add_item(0, val[2], mark_b, sets[0]) :: else fi;
    was[2] = 0; mark_b = 0
  }
}

proctype startup(byte s) {
  byte was[3];                                     /* what the reconcile read, by object and key */
  byte mark, mark_a, mark_b, now0, now1, seen0, seen1;
  bool held;
  byte held_obj, held_key, held_mark;

  d_step {                                         /* writer_startup_begin(): under state_mutex */
#ifndef FAULT_TABLE_BEGUN_AFTER_THE_READ
    startups++;
#endif
    mark = runs
  };
  atomic {                                         /* startup_reconcile(): conf_read_property() */
    startup_read_a(was[0], was[1], seen0, seen1);
    rec_val[s * 3] = was[0]; rec_val[s * 3 + 1] = was[1];
    rec_seen[s * 3] = seen0; rec_seen[s * 3 + 1] = seen1;
    seen0 = 0; seen1 = 0
  };
  d_step {
    was[2] = val[2];
    rec_val[s * 3 + 2] = was[2]; rec_seen[s * 3 + 2] = sets[0]
  };
  atomic {                                         /* writer_startup_reconcile(): hand_over(), pushed under state_mutex */
#ifdef FAULT_TABLE_BEGUN_AFTER_THE_READ
    startups++;
#endif
    rec_mark[s] = mark;
    queue!(2 * s)
  };
  hand_over();
  subscribe(A, mark_a);                            /* startup_subscribe() */
  subscribe(B, mark_b);
  mark = 0;
  startup_held();                                  /* startup_catch_up(): notify_startup_held() */
  catch_up_a();
  catch_up_b();
  startup_held();                                  /* notify_startup_end(): notify_startup_held() */
  atomic {                                         /* writer_startup_end(): hand_over(), pushed under state_mutex */
#ifdef FAULT_MARK_TAKEN_AFTER_THE_READ
    h = 0;
    do :: h < items[s] -> item_mark[s * SLOTS + h] = runs; h++ :: else -> break od;
    h = 0;
#endif
    queue!(2 * s + 1)
  };
  hand_over();
  if :: s == 0 -> returned = true :: else fi
}

init {
  atomic {
    if
    :: skip                                        /* the file holds what the objects hold */
    :: STALE -> stale = true; moved = true         /* and a group beyond the host's */
    fi;
    run startup(0); run startup(1);
    run changer(A); run changer(B)
  };
  _nr_pr == 1;
  /* No work left with nobody to apply it. */
  assert(empty(queue) && startups == 0 && conf == 0);
  /* Each key holds a value read after its last set: of an object that
   * shares it, or of its own object. */
  assert(file_seen[0] == sets[0] && (file[0] == val[A * 2] || file[0] == val[B * 2]));
  assert(file_seen[1] == sets[1] && file[1] == val[A * 2 + 1])
}
