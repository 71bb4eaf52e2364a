// How a failed request is told to the program. Only the client's own not-logged-in error asks the user
// to link again; anything else, a connection that closed mid-send included, may have left the device
// and is reported as it is, so that the program treats the send as uncertain rather than as refused.
export function failureKind(text) {
  return /not logged in/i.test(text) ? 'not_logged_in' : 'other';
}
