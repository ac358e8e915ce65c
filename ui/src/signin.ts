// The browser sign-in's poll sequence: one per ticket, stopped when the ticket changes.
import type { LoginPoll, LoginTicket, Tool } from './bridge';
import type { TextKey } from './texts';

export type PollHandlers = {
  poll: () => Promise<LoginPoll>;
  // The line under the card: a text key, or null to clear it.
  message: (key: TextKey | null) => void;
  // The ticket is spent: by the deadline or the portal's "expired".
  expired: () => void;
  approved: (vendors: Tool[]) => void;
};

// Polls in a row that fail before the card says so.
const kFailuresShown = 3;

export function retryMessage(failure: string): TextKey {
  return failure.startsWith('server_error') ? 'sign_in_retrying_server' : 'sign_in_retrying_network';
}

// Starts polling for `ticket`; the function returned stops it, after which nothing more
// reaches the handlers, not even the outcome of a poll already in flight.
export function startPolling(ticket: LoginTicket, h: PollHandlers): () => void {
  const intervalMs = ticket.interval * 1000;
  const deadline = Date.now() + ticket.expires_in * 1000;
  let failures = 0;
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const next = () => {
    timer = setTimeout(tick, intervalMs);
  };

  const tick = async () => {
    timer = undefined;
    if (stopped) return;
    if (Date.now() > deadline) {
      h.expired();
      return;
    }
    let answer: LoginPoll;
    try {
      answer = await h.poll();
    } catch (e) {
      console.warn('login_poll:', e);
      if (stopped) return;
      failures += 1;
      if (failures >= kFailuresShown) h.message(retryMessage(String(e)));
      next();
      return;
    }
    if (stopped) return;
    if (failures >= kFailuresShown) h.message(null);
    failures = 0;
    if (answer.status === 'approved') h.approved(Array.isArray(answer.vendors) ? answer.vendors : []);
    else if (answer.status === 'expired') h.expired();
    else next();
  };

  next();
  return () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}
