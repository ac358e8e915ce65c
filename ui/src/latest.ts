// Answers that arrive after a later call of the same operation has begun are stale and dropped.
// Usage and probe answers also go stale when the account changes under them (a sign-out, a key
// save, an approved sign-in): `newAccount` marks that moment.
export interface Gate {
  // Starts a call of `op`; the check tells, when its answer comes, whether to apply it.
  begin(op: string, accountBound?: boolean): () => boolean;
  newAccount(): void;
}

export function createGate(): Gate {
  const last = new Map<string, number>();
  let calls = 0;
  let account = 0;
  return {
    begin(op, accountBound = false) {
      const id = ++calls;
      const since = account;
      last.set(op, id);
      return () => last.get(op) === id && (!accountBound || since === account);
    },
    newAccount() {
      account++;
    },
  };
}
