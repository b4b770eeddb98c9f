// The signed-in account, as the server's session answer describes it.

let current = null;

export function setSession(value) {
  current = value;
}

export function session() {
  return current;
}

export function role() {
  return current ? current.role : null;
}

// Sending, cancelling and resending.
export function canSend() {
  return role() === 'sender' || role() === 'administrator';
}

// Accounts, the audit journal, and changes to saved groups.
export function isAdmin() {
  return role() === 'administrator';
}
