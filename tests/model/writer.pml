/*
 * The one writer's protocol (plugin/writer.h), for spin to check in every
 * interleaving. Two start-ups, each in a thread of its own, and two
 * changing threads share a file of two keys, k0 and k1, of the group that
 * objects a and b share (the same id; a comes first in the host's array).
 * Each changing thread sets one property of either object, or none; a
 * getter may once notify of the object's other property as it is read (a
 * re-entered "notify" in a change's run, one held back in a start-up), and
 * a getter in a change's run may once wait for start-up 0's thread to run
 * its main context, which it does once plugin_init() has returned.
 *
 * Each step names, as name(), the function of the writer (or of the
 * handler and start-up that call it) it stands for; tests/model/check
 * checks that each name cited is one of plugin/. Values are counters: a
 * set adds 1 to a's value and 4 to b's, so that no two values of a key
 * meet once set. What the model leaves out (loading failures, the prompt
 * and messages, groups renamed, the lock of the daemon's call) is left to
 * the tests and the host fuzzer.
 *
 * The claims, those of docs/integrators.md that the host fuzzer's model
 * checks too:
 * - Every change ends in the file unless a later change of the same key
 *   does: once all is done, each key holds the value, as it is then, of an
 *   object whose change (a set, until its notifications are all written)
 *   or start-up (from its beginning to its reconcile's hand-over, for b,
 *   the last object) no other event of that key began after; the
 *   assertion at the end of init.
 * - Nothing older is written over something newer: no work of a start-up
 *   sets a key over the value a change's run wrote when that change was
 *   made after the work's value was read; the assertion in store().
 * - Start-up never waits for the lock: a start-up's thread that would wait
 *   for conf_mutex fails the assertion in lock_conf(), and one that waits
 *   meets the getter that waits for it: a deadlock.
 * - No work is left with nobody to apply it: once all is done, the queue
 *   is empty, every start-up's last work applied, conf_mutex free; the
 *   assertion at the end of init.
 * - No deadlock: spin's invalid end states (every process ends).
 * - No write when nothing moved: each write comes after a set, or from a
 *   file that differed from the objects as found; assert(moved).
 *
 * The faults, each a switch (spin -DFAULT_NAME); tests/model/check says
 * which planted fault of the code each stands for.
 */

#define K 2           /* keys, k0 and k1 */
#define A 0           /* the objects, in array order */
#define B 1
#define NS 2          /* start-ups */
#define NC 2          /* changing threads */
#define MAX_ITEMS 6   /* a start-up's last work: held back, catch-up */
#define ABSENT 255    /* a key the reconcile's rebuild dropped */
#define NONE 255

/* The writer's process-wide objects. */
byte conf_holder;               /* conf_mutex: 0 free, else its holder's _pid */
/* Under state_mutex: each atomic step that reads or updates them is one
 * hold of it, as it is never held while waiting. */
byte runs;
byte startups;
byte last_writes[K];            /* 0 for none */
chan queue = [2 * NS] of { byte };  /* work 2s: start-up s's reconcile; 2s + 1: its last */

/* The file: its two keys, and whether it holds a group beyond the host's. */
byte file[K];
bool stale;

/* The host. */
byte val[2 * K];                /* object o's key k: val[o * K + k] */
byte subs[2];                   /* each object's subscriptions */
bool returned[NS];              /* start-up s's plugin_init() returned */

/* Start-up's work, as plain data (startup_work.h). */
byte rec_mark[NS];
byte rec_val[NS * 2 * K];       /* what the reconcile read: [(s * 2 + o) * K + k] */
byte sub_mark[NS * 2];
byte end_n[NS];
byte end_key[NS * MAX_ITEMS];
byte end_val[NS * MAX_ITEMS];
byte end_mark[NS * MAX_ITEMS];
/* The notifications held back in each start-up's thread. */
byte held_n[NS];
byte held_obj[NS * 2];
byte held_key[NS * 2];
byte held_mark[NS * 2];

/* Ghosts: what the claims need, which the writer does not keep. */
byte set_count[K];              /* the sets of each key so far */
byte file_seq[K];               /* the set whose run wrote the key last; 0: start-up, or as found */
byte rec_seq[NS * 2 * K];       /* set_count when each value was read */
byte end_seq[NS * MAX_ITEMS];
bool moved;
bool bump_left = true;          /* the one getter that notifies */
bool wait_left = true;          /* the one getter that waits for start-up 0's thread */
byte pending;                   /* bit s: start-up s has begun, its last work is not applied */
/* Events, for the claim at the end: 0 .. NS-1 the start-ups' reconciles,
 * NS .. NS+NC-1 the changing threads' sets, NS+NC the getter's. An event's
 * keys are those no event of the key has begun after it ended. */
#define NE (NS + NC + 1)
#define BUMP (NS + NC)
#define RUNNING 1
#define WAITING 2               /* ends with the start-ups pending when it began */
#define ENDED 3
byte ev_keys[NE];
byte ev_obj[NE];
byte ev_state[NE];
byte ev_wait[NE];

inline event_begin(eb_e, eb_keys, eb_obj) {
  i = 0;
  do
  :: i < NE -> if :: ev_state[i] == ENDED -> ev_keys[i] = ev_keys[i] & ~(eb_keys) :: else fi; i++
  :: else -> break
  od;
  ev_keys[eb_e] = eb_keys; ev_obj[eb_e] = eb_obj; ev_state[eb_e] = RUNNING
}

/* A set with no handler to write it: a start-up pending catches it up. */
inline event_wait(ew_e) {
  ev_wait[ew_e] = pending;
  if :: pending == 0 -> ev_state[ew_e] = ENDED :: else -> ev_state[ew_e] = WAITING fi
}

inline startup_ended(se_s) {
  pending = pending & ~(1 << se_s);
  i = 0;
  do
  :: i < NE ->
     if
     :: ev_state[i] == WAITING ->
        ev_wait[i] = ev_wait[i] & ~(1 << se_s);
        if :: ev_wait[i] == 0 -> ev_state[i] = ENDED :: else fi
     :: else
     fi;
     i++
  :: else -> break
  od
}

/* The host sets object o's key k and emits "notify". */
inline host_set(hs_o, hs_k) {
  if :: hs_o == A -> val[hs_o * K + hs_k] = val[hs_o * K + hs_k] + 1 :: else -> val[hs_o * K + hs_k] = val[hs_o * K + hs_k] + 4 fi;
  set_count[hs_k]++;
  moved = true
}

inline lock_conf() {
  atomic {
    assert(!startup_thread || conf_holder == 0);   /* start-up never waits for the lock */
    conf_holder == 0 -> conf_holder = _pid
  }
}

/* One of start-up's values, set by the rule into the loaded copy. */
inline store(st_k, st_v, st_m, st_seq) {
  if
#ifndef FAULT_NEWER_WRITE_OVERWRITTEN
  :: last_writes[st_k] > st_m -> skip                  /* apply(): written_since() */
#endif
  :: lf[st_k] == st_v -> skip                          /* apply(): conf_differs() */
  :: else ->
     assert(lseq[st_k] <= st_seq);                     /* nothing older over something newer */
     lf[st_k] = st_v; lseq[st_k] = 0; changed = true;    /* apply(): conf_store_value() */
     if :: lrec[st_k] < st_m -> lrec[st_k] = st_m :: else fi
  fi
}

/* Under conf_mutex; the last work of a start-up ends it. */
inline apply(ap_w) {
  d_step {
    ws = ap_w / 2;
    lf[0] = file[0]; lf[1] = file[1];              /* apply(): load() */
    lseq[0] = file_seq[0]; lseq[1] = file_seq[1];
    changed = false; lrec[0] = 0; lrec[1] = 0;
    if
    :: ap_w % 2 == 0 ->
       if
       :: stale ->                                 /* apply(): conf_reshape() keeps what written_since() */
          changed = true;
          i = 0;
          do
          :: i < K ->
#ifndef FAULT_REBUILD_DROPS_LATER_WRITES
             if :: last_writes[i] <= rec_mark[ws] -> lf[i] = ABSENT :: else fi;
#else
             lf[i] = ABSENT;
#endif
             i++
          :: else -> break
          od
       :: else
       fi;
       i = 0;
       do
       :: i < 2 * K -> store(i % K, rec_val[ws * 2 * K + i], rec_mark[ws], rec_seq[ws * 2 * K + i]); i++
       :: else -> break
       od
    :: else ->
       i = 0;
       do
       :: i < end_n[ws] ->
          store(end_key[ws * MAX_ITEMS + i], end_val[ws * MAX_ITEMS + i], end_mark[ws * MAX_ITEMS + i],
                end_seq[ws * MAX_ITEMS + i]);
          i++
       :: else -> break
       od
    fi;
#ifdef FAULT_UNCHANGED_FILE_REWRITTEN
    changed = true;
#endif
    if
    :: changed ->                                  /* apply(): replace() */
       assert(moved);                              /* no write when nothing moved */
       file[0] = lf[0]; file[1] = lf[1]; file_seq[0] = lseq[0]; file_seq[1] = lseq[1];
       stale = false;
#ifndef FAULT_STARTUP_WRITES_NOT_RECORDED
       i = 0;                                      /* apply(): record_write(), each as its mark's */
       do
       :: i < K -> if :: last_writes[i] < lrec[i] -> last_writes[i] = lrec[i] :: else fi; i++
       :: else -> break
       od
#endif
       skip
    :: else
    fi;
    if
    :: ap_w % 2 == 1 ->                               /* release(): the start-up's last work */
       startups--;
       if :: startups == 0 -> last_writes[0] = 0; last_writes[1] = 0 :: else fi;
       startup_ended(ws)
    :: else
    fi
  }
}

/* Applies the work queued while conf_mutex was held, and releases it. */
inline release() {
#ifdef FAULT_HOLDER_DOES_NOT_LOOK_AGAIN
  atomic { if :: nempty(queue) -> queue?w :: empty(queue) -> w = NONE fi }   /* next_or_release() */
  if :: w != NONE -> apply(w) :: else fi;
  conf_holder = 0
#else
  do
  :: atomic {                                      /* next_or_release(): under state_mutex */
       if
       :: nempty(queue) -> queue?w
       :: empty(queue) -> w = NONE;
#ifndef FAULT_QUEUE_RELEASED_BEFORE_THE_LOCK
          conf_holder = 0                          /* conf_mutex released before state_mutex */
#endif
       fi
     };
     if
     :: w == NONE ->
#ifdef FAULT_QUEUE_RELEASED_BEFORE_THE_LOCK
        conf_holder = 0;                           /* state_mutex released first */
#endif
        break
     :: else -> apply(w)                           /* release(): apply() */
     fi
  od;
  skip                                             /* (a break may not lead into a d_step) */
#endif
}

/* Queues work w and applies it at once when conf_mutex is free. */
inline hand_over(ho_w) {
  atomic {
#ifdef FAULT_MARK_TAKEN_AFTER_THE_READ
    if
    :: ho_w % 2 == 1 ->
       i = 0;
       do :: i < end_n[s] -> end_mark[s * MAX_ITEMS + i] = runs; i++ :: else -> break od
    :: else
    fi;
#endif
    queue!ho_w                                        /* hand_over(): pushed under state_mutex */
  };
#ifdef FAULT_STARTUP_WAITS_FOR_THE_LOCK
  lock_conf();                                     /* hand_over(): g_mutex_lock() */
  release()
#else
  atomic {                                         /* hand_over(): g_mutex_trylock() */
    if :: conf_holder == 0 -> conf_holder = _pid; got = true :: else -> got = false fi
  };
  if :: got -> release() :: else fi                /* hand_over(): release() */
#endif
}

/* One run of the handler, in a changing thread: key ck of object co, for
 * the set numbered cseq. */
inline change(ch_o, ch_k, ch_seq) {
  d_step { runs++; r = runs };                      /* writer_change(): the run's number */
  lock_conf();                                     /* writer_change(): conf_mutex */
  if                                               /* change(): read_change(), the getter */
  :: atomic {
       bump_left && !startup_thread ->             /* it notifies of the other key: on_property_notify() defers it */
       bump_left = false;
       host_set(ch_o, 1 - ch_k);
       event_begin(BUMP, 1 << (1 - ch_k), ch_o);
       bumped = true;
       j = subs[ch_o];
       do
       :: j > 0 ->
#ifdef FAULT_REENTERED_HANDLER_WAITS_FOR_ITS_LOCK
          break
#else
          d_obj[dn] = ch_o; d_key[dn] = 1 - ch_k; d_seq[dn] = set_count[1 - ch_k]; dn++; j--
#endif
       :: else -> break
       od;
       v = val[ch_o * K + ch_k]
     }
#ifdef FAULT_REENTERED_HANDLER_WAITS_FOR_ITS_LOCK
     if :: j > 0 -> runs++; lock_conf() :: else fi    /* writer_change() again, in the run */
#endif
  :: wait_left && !startup_thread ->               /* it waits for start-up 0's thread's main context */
     wait_left = false;
     returned[0];
     v = val[ch_o * K + ch_k]
  :: v = val[ch_o * K + ch_k]
  fi;
  d_step {                                          /* change(): load(), conf_store_value(), replace() */
    assert(moved);
    file[ch_k] = v; file_seq[ch_k] = ch_seq;
    if                                              /* change(): record_write() */
    :: startups > 0 && last_writes[ch_k] < r -> last_writes[ch_k] = r
    :: else
    fi
  };
  release()                                        /* writer_change(): release() */
}

/* on_property_notify() in a thread outside the handler: the run, then the
 * notifications deferred meanwhile, each a run of its own. */
inline handler(hd_o, hd_k, hd_seq) {
  dn = 0;
  change(hd_o, hd_k, hd_seq);
  jd = 0;
  do
#ifndef FAULT_DEFERRED_NOTIFICATIONS_DROPPED
  :: jd < dn -> change(d_obj[jd], d_key[jd], d_seq[jd]); jd++
#endif
  :: else -> break
  od;
  if :: bumped -> ev_state[BUMP] = ENDED; bumped = false :: else fi
}

/* A getter that start-up calls, of object o's key k, into gv: it may notify
 * of the object's other key, which reaches the handler in start-up's thread
 * and is held back there (on_property_notify(), with writer_number()). */
inline startup_get(sg_o, sg_k, sg_v) {
  if
  :: atomic {
       bump_left ->
       bump_left = false;
       host_set(sg_o, 1 - sg_k);
       event_begin(BUMP, 1 << (1 - sg_k), sg_o);
       event_wait(BUMP);
       j = subs[sg_o];
       do
       :: j > 0 ->
#ifdef FAULT_STARTUP_THREAD_WAITS_FOR_THE_LOCK
          break
#else
          held_obj[s * 2 + held_n[s]] = sg_o; held_key[s * 2 + held_n[s]] = 1 - sg_k;
#ifdef FAULT_HELD_BACK_MARKED_WITH_THE_COUNT
          held_mark[s * 2 + held_n[s]] = runs;
#else
          runs++; held_mark[s * 2 + held_n[s]] = runs;     /* on_property_notify(): writer_number() */
#endif
          held_n[s]++; j--
#endif
       :: else -> break
       od;
       sg_v = val[sg_o * K + sg_k]
     }
#ifdef FAULT_STARTUP_THREAD_WAITS_FOR_THE_LOCK
     if :: j > 0 -> runs++; lock_conf(); conf_holder = 0 :: else fi   /* writer_change() in start-up's thread */
#endif
  :: sg_v = val[sg_o * K + sg_k]
  fi
}

/* One of start-up's last work's values, read after mark m. */
inline add_item(ai_k, ai_v, ai_m) {
  end_key[s * MAX_ITEMS + end_n[s]] = ai_k; end_val[s * MAX_ITEMS + end_n[s]] = ai_v;
  end_mark[s * MAX_ITEMS + end_n[s]] = ai_m; end_seq[s * MAX_ITEMS + end_n[s]] = set_count[ai_k];
  end_n[s]++
}

/* notify_startup_held(): reads the notifications held back so far. */
inline startup_held() {
  jh = 0;
  do
  :: jh < held_n[s] ->
     startup_get(held_obj[s * 2 + jh], held_key[s * 2 + jh], v);   /* notify_startup_held(): read_change() */
     d_step { add_item(held_key[s * 2 + jh], v, held_mark[s * 2 + jh]) };  /* startup_work_set() */
     jh++
  :: else -> break
  od;
  held_n[s] = 0
}

proctype startup(byte s) {
  bool startup_thread = true;
  byte i, j, jh, w, ws, v, now0, now1, o;
  bool got, changed;
  byte lf[K], lseq[K], lrec[K];

  d_step {                                          /* writer_startup_begin(): under state_mutex */
#ifndef FAULT_TABLE_BEGUN_AFTER_THE_READ
    startups++;
#endif
#ifdef FAULT_SECOND_STARTUP_FORGETS_THE_WRITES
    last_writes[0] = 0; last_writes[1] = 0;
#endif
    pending = pending | (1 << s);
    rec_mark[s] = runs;
    event_begin(s, 3, B)
  };
  o = A;
  do                                                /* startup_reconcile(): conf_read_property() */
  :: o < 2 ->
     startup_get(o, 0, v);
     d_step { rec_val[(s * 2 + o) * K] = v; rec_seq[(s * 2 + o) * K] = set_count[0] };
     startup_get(o, 1, v);
     d_step { rec_val[(s * 2 + o) * K + 1] = v; rec_seq[(s * 2 + o) * K + 1] = set_count[1] };
     o++
  :: else -> break
  od;
  atomic {                                          /* writer_startup_reconcile() */
    ev_state[s] = ENDED;
#ifdef FAULT_TABLE_BEGUN_AFTER_THE_READ
    startups++;
#endif
    w = 2 * s
  };
  hand_over(w);
  d_step { subs[A]++; sub_mark[s * 2 + A] = runs };  /* startup_subscribe(): notify_subscribe(), writer_mark() */
  d_step { subs[B]++; sub_mark[s * 2 + B] = runs };
  startup_held();                                   /* startup_catch_up(): notify_startup_held() */
  o = A;
  do                                                /* startup_catch_up(): conf_read_property() */
  :: o < 2 ->
     startup_get(o, 0, now0);
     startup_get(o, 1, now1);
#ifndef FAULT_STARTUP_CHANGES_LOST
     d_step {                                       /* startup_catch_up(): conf_values_equal() */
       if :: now0 != rec_val[(s * 2 + o) * K] -> add_item(0, now0, sub_mark[s * 2 + o]) :: else fi;
       if :: now1 != rec_val[(s * 2 + o) * K + 1] -> add_item(1, now1, sub_mark[s * 2 + o]) :: else fi
     };
#endif
     o++
  :: else -> break
  od;
  startup_held();                                   /* notify_startup_end(): notify_startup_held() */
  w = 2 * s + 1;
  hand_over(w);                                     /* writer_startup_end() */
  returned[s] = true
}

proctype changer(byte e) {
  bool startup_thread = false;
  byte i, j, jd, ws, w, r, v, o, k, seq, n, dn;
  bool got, changed, bumped;
  byte lf[K], lseq[K], lrec[K];
  byte d_obj[2], d_key[2], d_seq[2];

  if
  :: goto done                                      /* sets nothing */
  :: o = A; k = 0
  :: o = A; k = 1
  :: o = B; k = 0
  :: o = B; k = 1
  fi;
  d_step {                                          /* g_object_set(): the host's set, then "notify" */
    host_set(o, k);
    seq = set_count[k];
    event_begin(e, 1 << k, o);
    n = subs[o];
    if :: n == 0 -> event_wait(e) :: else fi
  };
  do                                                /* on_property_notify(), once a subscription */
  :: n > 0 -> handler(o, k, seq); n--
  :: else -> break
  od;
  if :: ev_state[e] == RUNNING -> ev_state[e] = ENDED :: else fi;
done:
  skip
}

init {
  byte i, e, k;
  bool found;

  atomic {
    if
    :: skip                                         /* the file holds what both objects hold */
    :: val[A * K] = 1; val[A * K + 1] = 1; val[B * K] = 5; val[B * K + 1] = 5; moved = true
    fi;
    if
    :: skip
    :: stale = true; moved = true                   /* a group beyond the host's */
    fi;
    run startup(0); run startup(1);
    run changer(NS); run changer(NS + 1)
  };
  _nr_pr == 1;
  /* No work left with nobody to apply it. */
  assert(empty(queue) && startups == 0 && pending == 0 && conf_holder == 0);
  /* Every change ends in the file unless a later change of the same key does. */
  k = 0;
  do
  :: k < K ->
     found = false;
     e = 0;
     do
     :: e < NE ->
        assert(ev_state[e] == 0 || ev_state[e] == ENDED);
        if
        :: (ev_keys[e] & (1 << k)) != 0 && val[ev_obj[e] * K + k] == file[k] -> found = true
        :: else
        fi;
        e++
     :: else -> break
     od;
     assert(found);
     k++
  :: else -> break
  od
}
